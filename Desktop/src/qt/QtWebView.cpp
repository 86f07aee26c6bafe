/*
 * Shows web pages through QtWebEngine, or a label with the reason where the engine cannot start.
 * The constructor asks engineAvailable() and builds either the view with its page or the label;
 * the other methods test m_view to tell the two apart. Navigations pass through the page's
 * acceptNavigationRequest(), which asks the policies held by the QtWebView, and ended loads,
 * downloads and new windows are reported to its handlers. Without an engine, failLoad() reports
 * through the same load handler.
 */
#include "QtWebView.h"

#include <unistd.h>

#include <cstdio>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLibraryInfo>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "QtShell.h"

namespace ui {

// The load policy is asked first, for main-frame navigations of every type, redirects included.
// The navigation policy is then asked only for clicked links, in whichever frame they are; it is
// not consulted when the first one refuses.
bool QtWebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    if (isMainFrame) {
        // A click followed by a redirect leaves m_clicked true, while a later load() sets it to
        // false; it is settled before the policy below receives it.
        if (type == NavigationTypeLinkClicked)
            m_clicked = true;
        else if (type != NavigationTypeRedirect)
            m_clicked = false;
        if (m_view.m_loadPolicy && !m_view.m_loadPolicy(url.toString().toStdString(), m_clicked))
            return false;
    }
    const WebView::NavigationPolicy& policy = m_view.m_policy;
    if (type != NavigationTypeLinkClicked || !policy)
        return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
    switch (policy(url.toString().toStdString())) {
    case WebView::Navigation::Load:
        return true;
    case WebView::Navigation::OpenExternally:
        if (plat::QtShell::isOpenableUrl(url.toString().toStdString()))
            QDesktopServices::openUrl(url);
        // False whether the address went to the desktop or isOpenableUrl() turned it down, so the
        // page stays where it is.
        return false;
    case WebView::Navigation::Ignore:
        break;
    }
    return false;
}

namespace {

bool webViewExecutable(const QString& path)
{
    const QFileInfo f(path);
    return f.isFile() && f.isExecutable();
}

// Why the engine cannot start here, or the empty text: the two ways in
// which it fails are both fatal to the process (Chromium exits when it
// runs as root with its sandbox; Qt aborts without its helper program).
std::string webViewEngineProblem()
{
    const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    const bool noSandbox = qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX") || flags.contains("--no-sandbox");
    if (::geteuid() == 0 && !noSandbox)
        return "Zelvo runs as root, where the web engine starts only without its sandbox "
               "(QTWEBENGINE_DISABLE_SANDBOX=1).";
    const QString helper = QStringLiteral("QtWebEngineProcess");
    // When set, this path is the one place checked: a bad one is reported even if a helper lies in
    // the directories below.
    if (qEnvironmentVariableIsSet("QTWEBENGINEPROCESS_PATH")) {
        if (!webViewExecutable(qEnvironmentVariable("QTWEBENGINEPROCESS_PATH")))
            return "the web engine's helper program " + qEnvironmentVariable("QTWEBENGINEPROCESS_PATH").toStdString() +
                   " (QTWEBENGINEPROCESS_PATH) is missing.";
        return std::string();
    }
    if (webViewExecutable(QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + "/" + helper) ||
        webViewExecutable(QCoreApplication::applicationDirPath() + "/" + helper))
        return std::string();
    return "the web engine's helper program QtWebEngineProcess is missing.";
}

} // namespace

bool QtWebView::engineAvailable(std::string* why)
{
    // The initialiser runs on the first call alone, so the reason is printed once and later
    // changes to the environment go unnoticed.
    static const std::string problem = [] {
        const std::string p = webViewEngineProblem();
        if (!p.empty())
            std::fprintf(stderr, "Zelvo: web pages cannot be shown: %s\n", p.c_str());
        return p;
    }();
    if (why != nullptr)
        *why = problem;
    return problem.empty();
}

QtWebView::QtWebView(QWidget* parent, Profile profile) : m_page(nullptr)
{
    std::string why;
    // Checked before any web engine object is made, as making one could end the process. On this
    // path m_view and m_page stay null.
    if (!engineAvailable(&why)) {
        m_unavailable = new QLabel(QString::fromStdString("Web pages cannot be shown: " + why), parent);
        m_unavailable->setObjectName(QStringLiteral("webUnavailable"));
        m_unavailable->setWordWrap(true);
        m_unavailable->setAlignment(Qt::AlignCenter);
        return;
    }
    m_view = new QWebEngineView(parent);
    if (profile == Profile::Restricted) {
        // No storage name: the profile keeps no cookies, cache or history on
        // disk. It belongs to the page, which the engine wants gone first.
        QWebEngineProfile* p = new QWebEngineProfile();
        p->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        p->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        QWebEngineSettings* s = p->settings();
        s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
        s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
        s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
        QObject::connect(p, &QWebEngineProfile::downloadRequested, m_view, [this](QWebEngineDownloadRequest* d) {
            // Never saved: the handler decides what a response it was given means.
            const std::string url = d->url().toString().toStdString();
            const std::string type = d->mimeType().toStdString();
            d->cancel();
            if (m_download)
                m_download(url, type, m_page && m_page->userClicked());
        });
        m_page = new QtWebPage(*this, p, m_view);
        // The page needs the profile to be built, so the parent is set afterwards. QObject deletes
        // children after the QWebEnginePage destructor has run, which keeps the profile alive for
        // as long as the page uses it.
        p->setParent(m_page);
        m_page->setWebChannel(nullptr);
        QObject::connect(m_page, &QWebEnginePage::newWindowRequested, m_view, [this](QWebEngineNewWindowRequest& r) {
            // Not opened here: no window of the application shows a page's popup.
            if (m_newWindow)
                m_newWindow(r.requestedUrl().toString().toStdString());
        });
    } else {
        m_page = new QtWebPage(*this, m_view);
    }
    m_view->setPage(m_page);
    QObject::connect(m_view->page(), &QWebEnginePage::loadingChanged, m_view,
                     [this](const QWebEngineLoadingInfo& info) {
                         if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
                             return;
                         const bool http = info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain;
                         // An HTTP code is passed on as it is, other failures become -1 and the
                         // rest 0. A 404 gives ok false with status 404, a host that is not found
                         // gives false with -1, and a local file that loads gives true with 0.
                         const int status = http ? info.errorCode()
                                            : info.status() == QWebEngineLoadingInfo::LoadFailedStatus ? -1
                                                                                                       : 0;
                         const bool ok = info.status() == QWebEngineLoadingInfo::LoadSucceededStatus &&
                                         status >= 0 && status < 400;
                         if (m_handler)
                             m_handler(ok, status, info.url().toString().toStdString());
                     });
}

QtWebView::~QtWebView()
{
    // A parent deletes the view itself, and the QPointer is null once it has.
    if (m_view && !m_view->parent())
        delete m_view;
    if (m_unavailable && !m_unavailable->parent())
        delete m_unavailable;
}

void QtWebView::failLoad(const std::string& url)
{
    // Later, as a real load ends: the caller's handler is set by then.
    m_url = url;
    // The label is the timer's context, so a pending report is dropped when the label goes. Each
    // call queues its own report with its own address.
    QTimer::singleShot(0, m_unavailable, [this, url] {
        if (m_handler)
            m_handler(false, 0, url);
    });
}

void QtWebView::load(const std::string& url)
{
    if (!m_view)
        return failLoad(url);
    m_view->load(QUrl(QString::fromStdString(url)));
}

void QtWebView::loadFile(const std::string& path)
{
    if (!m_view)
        return failLoad(QUrl::fromLocalFile(QString::fromStdString(path)).toString().toStdString());
    m_view->load(QUrl::fromLocalFile(QString::fromStdString(path)));
}

std::string QtWebView::url() const
{
    if (!m_view)
        return m_url;
    return m_view->url().toString().toStdString();
}

void QtWebView::reload()
{
    if (!m_view) {
        // With nothing asked for yet there is no load to fail, and the handler is not called.
        if (!m_url.empty())
            failLoad(m_url);
        return;
    }
    m_view->reload();
}

void QtWebView::submitForm(const std::string& formName)
{
    if (!m_view)
        return;
    // The name goes into the script as a JSON string, so no name can end it.
    const QString name = QString::fromUtf8(QJsonDocument::fromVariant(QVariantList{QString::fromStdString(formName)})
                                               .toJson(QJsonDocument::Compact));
    // For the name login the script ends in (["login"]); QJsonDocument holds an array or object at
    // its top level, hence the list and n[0]. A name without a form does nothing, and submit()
    // called from script skips the form's submit event and validation.
    m_view->page()->runJavaScript(QStringLiteral("(function(n){var f=document.forms[n[0]];if(f)f.submit();})(") +
                                  name + QStringLiteral(");"));
}

} // namespace ui
