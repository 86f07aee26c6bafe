/*
 * Collects a bug report from a form and hands it to the installed post function or, without one,
 * to libZelvoController. The form is loaded on the first showWindow() and reports its buttons back
 * to the action methods. A report that was sent and a cancel both close the window, and the close
 * handler asks for the controller's release; a failed report leaves the window open.
 */
#include "BugReportWndController.h"

#include "Dialogs.h"
#include "libZelvoController.h"

namespace {
// A local static, so it exists before its first use from any other static's set-up.
BugReportWndController::Post& bugReportPost()
{
    static BugReportWndController::Post post;
    return post;
}
} // namespace

void BugReportWndController::setPost(Post post) { bugReportPost() = std::move(post); }

bool BugReportWndController::loadWindow()
{
    if (m_form)
        return true;
    m_form = ui::loadForm("BugReportWnd");
    if (!m_form)
        return false;
    m_form->onAction("_okButton", [this] { actionOK(); });
    m_form->onAction("_cancelButton", [this] { actionCancel(); });
    m_form->onClose([this] { SharedWindowController<BugReportWndController>::releaseLater(this); });
    // Applies a type chosen before the form existed: setReportType() may be called ahead of
    // showWindow().
    m_form->selectItem("_categoryButton", m_reportType);
    m_form->center();
    return true;
}

void BugReportWndController::showWindow()
{
    if (loadWindow())
        m_form->showKey();
}

void BugReportWndController::setReportType(int index)
{
    m_reportType = index;
    if (m_form)
        m_form->selectItem("_categoryButton", index);
}

void BugReportWndController::actionOK()
{
    if (!m_form)
        return;
    const std::string title = m_form->text("_titleField"), description = m_form->text("_descriptionField");
    const int tag = m_form->selectedTag("_categoryButton");
    // A negative tag would turn into a huge unsigned number, so it is sent as category 0.
    const unsigned category = tag < 0 ? 0u : static_cast<unsigned>(tag);
    const bool sysInfo = m_form->isChecked("_sysInfoCheck");
    const bool sent = bugReportPost() ? bugReportPost()(title, description, category, sysInfo)
                                      : libZelvoController::postBugReport(title, description, category, sysInfo);
    if (!sent) {
        // Nothing went out: the user keeps the text to send it later.
        Dialogs::dialogGenericError("Your report could not be sent. Please check your connection and try again.");
        return;
    }
    m_form->window().close();
}

void BugReportWndController::actionCancel()
{
    if (m_form)
        m_form->window().close();
}
