#pragma once

#include <QLabel>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <string>

#include "WebView.h"

namespace ui {

class QtWebView;

// A page that asks the view's policies before following a click or loading.
class QtWebPage : public QWebEnginePage {
    Q_OBJECT
public:
    QtWebPage(QtWebView& view, QObject* parent) : QWebEnginePage(parent), m_view(view) {}
    QtWebPage(QtWebView& view, QWebEngineProfile* profile, QObject* parent)
        : QWebEnginePage(profile, parent), m_view(view)
    {
    }
    // Whether the last load of the page itself came from the user's click
    // (redirects after it keep the answer).
    bool userClicked() const { return m_clicked; }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

private:
    QtWebView& m_view;
    bool m_clicked = false;
};

// An embedded web page on QtWebEngine. Where the engine cannot start (its
// helper program is missing, or the client runs as root with the engine's
// sandbox on, which Chromium refuses by ending the whole process), the view
// is a text saying why, and each load fails at once: the client works on
// without web pages.
class QtWebView : public WebView {
public:
    // Whether the engine can start in this process; why not, when it cannot.
    // Decided once, before the first view is made.
    static bool engineAvailable(std::string* why = nullptr);

    // A restricted view keeps nothing (an off-the-record profile), lets its
    // pages read no files, gives them no channel to our code, saves no
    // download and opens no window of its own: it reports new windows and
    // downloads to its handlers instead.
    enum class Profile { Default, Restricted };
    explicit QtWebView(QWidget* parent = nullptr, Profile profile = Profile::Default);
    ~QtWebView() override;
    void load(const std::string& url) override;
    void loadFile(const std::string& path) override;
    std::string url() const override;
    void onLoadFinished(LoadHandler handler) override { m_handler = handler; }
    void setNavigationPolicy(NavigationPolicy policy) override { m_policy = policy; }
    void submitForm(const std::string& formName) override;
    void setLoadPolicy(LoadPolicy policy) override { m_loadPolicy = policy; }
    void onNewWindow(std::function<void(const std::string&)> handler) override { m_newWindow = handler; }
    void onDownload(DownloadHandler handler) override { m_download = handler; }
    void reload() override;
    // Null where the engine cannot start.
    QWebEngineView* widget() { return m_view; }
    // What the view shows: the page, or the text in its place.
    QWidget* box() { return m_view ? static_cast<QWidget*>(m_view.data()) : m_unavailable.data(); }

private:
    friend class QtWebPage;
    void failLoad(const std::string& url);
    QPointer<QWebEngineView> m_view;
    QPointer<QtWebPage> m_page;
    QPointer<QLabel> m_unavailable;
    std::string m_url;  // the last asked for, where the engine cannot start
    LoadHandler m_handler;
    NavigationPolicy m_policy;
    LoadPolicy m_loadPolicy;
    std::function<void(const std::string&)> m_newWindow;
    DownloadHandler m_download;
};

} // namespace ui
