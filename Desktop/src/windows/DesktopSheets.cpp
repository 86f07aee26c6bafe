/*
 * Opens the small windows on request and lets their controllers go at the end. Each call fetches
 * the window's shared controller, hands it the content where there is any, and only then shows it,
 * so the window comes up with this request's data and not that of an earlier one. The calls keep
 * no state here; what lasts between them lives in the controllers.
 */
#include "DesktopSheets.h"

#include "AboutWndController.h"
#include "AddRssWndController.h"
#include "BugReportWndController.h"
#include "HtmlAdWndController.h"
#include "HtmlInfoWndController.h"
#include "LogLevelWndController.h"
#include "PackageInfoWndController.h"
#include "ProxyAuthPanelController.h"
#include "SendToWebWndController.h"
#include "ShellContext.h"
#include "libZelvoController.h"
#include "ZVTransferHelpers.h"

void DesktopSheets::showSendToWeb(const std::string& url)
{
    SendToWebWndController& c = SendToWebWndController::instance();
    c.setURL(url);
    c.showWindow();
}

void DesktopSheets::showInterstitialAd(ZVTransferState* record)
{
    HtmlAdWndController& c = HtmlAdWndController::instance();
    c.setTransfer(record);
    c.showWindow();
}

void DesktopSheets::showInformation(const std::string& resource, const std::wstring& title)
{
    HtmlInfoWndController& c = HtmlInfoWndController::instance();
    c.setResource(resource);
    // The title arrives as a wide string while the controller is given UTF-8, so it is converted
    // here.
    c.setTitle(ZVWideToUtf8(title));
    c.showWindow();
}

void DesktopSheets::showPackageInfoForTransfer(ZVTransferState* record)
{
    PackageInfoWndController::shared().showPackageInfoForTransfer(record);
}

void DesktopSheets::showProxyAuthPanel() { ProxyAuthPanelController::shared().showSheet(); }

void DesktopSheets::showBugReport(int reportType)
{
    BugReportWndController& c = BugReportWndController::instance();
    c.setReportType(reportType);
    c.showWindow();
}

void DesktopSheets::showAbout() { AboutWndController::shared().showWindow(); }

void DesktopSheets::showLogLevels() { LogLevelWndController::instance().showWindow(); }

void DesktopSheets::releaseAll()
{
    // The add-channel controller is released here too, although no call of this class opens it.
    SendToWebWndController::release();
    HtmlAdWndController::release();
    HtmlInfoWndController::release();
    AddRssWndController::release();
    LogLevelWndController::release();
    BugReportWndController::release();
    PackageInfoWndController::release();
    ProxyAuthPanelController::release();
    AboutWndController::release();
}

ZVCiCalls* DesktopSheets::facade()
{
    // A context whose ci is null falls through to the running bridge, which may itself be null.
    if (ZVCiCalls* ci = shellContext().ci)
        return ci;
    libZelvoController* bridge = libZelvoController::instance();
    return bridge ? bridge->zvci() : nullptr;
}
