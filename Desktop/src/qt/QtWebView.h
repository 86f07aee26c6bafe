#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>

#include "WebView.h"

namespace ui {

// A page that asks the view's policy before following a click.
class QtWebPage : public QWebEnginePage {
    Q_OBJECT
public:
    QtWebPage(WebView::NavigationPolicy* policy, QObject* parent) : QWebEnginePage(parent), m_policy(policy) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

private:
    WebView::NavigationPolicy* m_policy;
};

// An embedded web page on QtWebEngine.
class QtWebView : public WebView {
public:
    explicit QtWebView(QWidget* parent = nullptr);
    ~QtWebView() override;
    void load(const std::string& url) override;
    void loadFile(const std::string& path) override;
    std::string url() const override;
    void onLoadFinished(LoadHandler handler) override { m_handler = handler; }
    void setNavigationPolicy(NavigationPolicy policy) override { m_policy = policy; }
    void submitForm(const std::string& formName) override;
    QWebEngineView* widget() { return m_view; }

private:
    QWebEngineView* m_view;
    LoadHandler m_handler;
    NavigationPolicy m_policy;
};

} // namespace ui
