#include "QtWebView.h"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QWebEngineLoadingInfo>

#include "QtShell.h"

namespace ui {

bool QtWebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    if (type != NavigationTypeLinkClicked || !m_policy || !*m_policy)
        return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
    switch ((*m_policy)(url.toString().toStdString())) {
    case WebView::Navigation::Load:
        return true;
    case WebView::Navigation::OpenExternally:
        if (plat::QtShell::isOpenableUrl(url.toString().toStdString()))
            QDesktopServices::openUrl(url);
        return false;
    case WebView::Navigation::Ignore:
        break;
    }
    return false;
}

QtWebView::QtWebView(QWidget* parent) : m_view(new QWebEngineView(parent))
{
    m_view->setPage(new QtWebPage(&m_policy, m_view));
    QObject::connect(m_view->page(), &QWebEnginePage::loadingChanged, m_view,
                     [this](const QWebEngineLoadingInfo& info) {
                         if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
                             return;
                         const bool http = info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain;
                         const int status = http ? info.errorCode() : 0;
                         const bool ok = info.status() == QWebEngineLoadingInfo::LoadSucceededStatus &&
                                         (status == 0 || status < 400);
                         if (m_handler)
                             m_handler(ok, status, info.url().toString().toStdString());
                     });
}

QtWebView::~QtWebView()
{
    if (!m_view->parent())
        delete m_view;
}

void QtWebView::load(const std::string& url)
{
    m_view->load(QUrl(QString::fromStdString(url)));
}

void QtWebView::loadFile(const std::string& path)
{
    m_view->load(QUrl::fromLocalFile(QString::fromStdString(path)));
}

std::string QtWebView::url() const
{
    return m_view->url().toString().toStdString();
}

void QtWebView::submitForm(const std::string& formName)
{
    // The name goes into the script as a JSON string, so no name can end it.
    const QString name = QString::fromUtf8(QJsonDocument::fromVariant(QVariantList{QString::fromStdString(formName)})
                                               .toJson(QJsonDocument::Compact));
    m_view->page()->runJavaScript(QStringLiteral("(function(n){var f=document.forms[n[0]];if(f)f.submit();})(") +
                                  name + QStringLiteral(");"));
}

} // namespace ui
