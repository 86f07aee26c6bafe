#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ui {

// An embedded web page: loads, reports how each load ended, and asks before
// following a link the user clicked.
class WebView {
public:
    enum class Navigation { Load, OpenExternally, Ignore };
    // ok, and the HTTP status when the server answered with one; -1 for a
    // load that failed without any answer (a host that does not resolve, a
    // refused connection), 0 otherwise (a load stopped before its end).
    typedef std::function<void(bool ok, int httpStatus, const std::string& url)> LoadHandler;
    typedef std::function<Navigation(const std::string& url)> NavigationPolicy;

    virtual ~WebView() {}
    virtual void load(const std::string& url) = 0;
    virtual void loadFile(const std::string& path) = 0;
    virtual std::string url() const = 0;
    virtual void onLoadFinished(LoadHandler handler) = 0;
    virtual void setNavigationPolicy(NavigationPolicy policy) = 0;
    // Submits the page's form of that name.
    virtual void submitForm(const std::string& formName) = 0;

    // Asked before every load of the page itself (our own loads, clicks,
    // scripts and redirects); false stops the load. userClicked tells a
    // link the user clicked (and the redirects after it).
    typedef std::function<bool(const std::string& url, bool userClicked)> LoadPolicy;
    virtual void setLoadPolicy(LoadPolicy) {}
    // A page that asks for a window of its own: the address it wanted. No
    // window is opened in the application.
    virtual void onNewWindow(std::function<void(const std::string& url)>) {}
    // A response the view does not show as a page (a download): never
    // saved by the view; reported with its type and whether a click of the
    // user led to it.
    typedef std::function<void(const std::string& url, const std::string& mimeType, bool userClicked)>
        DownloadHandler;
    virtual void onDownload(DownloadHandler) {}
    // Loads the current page again.
    virtual void reload() {}
};

class FakeWebView : public WebView {
public:
    std::vector<std::string> loaded;
    std::vector<std::string> submitted;
    LoadHandler handler;
    NavigationPolicy policy;
    void load(const std::string& u) override { loaded.push_back(u); }
    void loadFile(const std::string& p) override { loaded.push_back("file://" + p); }
    std::string url() const override { return loaded.empty() ? std::string() : loaded.back(); }
    void onLoadFinished(LoadHandler h) override { handler = h; }
    void setNavigationPolicy(NavigationPolicy p) override { policy = p; }
    void submitForm(const std::string& f) override { submitted.push_back(f); }
    LoadPolicy loadPolicy;
    std::function<void(const std::string&)> newWindow;
    DownloadHandler download;
    int reloads = 0;
    void setLoadPolicy(LoadPolicy p) override { loadPolicy = p; }
    void onNewWindow(std::function<void(const std::string&)> h) override { newWindow = h; }
    void onDownload(DownloadHandler h) override { download = h; }
    void reload() override { ++reloads; }
    // Whether the load policy lets the page go to url.
    bool allows(const std::string& u, bool clicked) { return !loadPolicy || loadPolicy(u, clicked); }
    void finish(bool ok, int status) { if (handler) handler(ok, status, url()); }
    // What the policy says of a click on url (Load without a policy).
    Navigation click(const std::string& u) { return policy ? policy(u) : Navigation::Load; }
};

} // namespace ui
