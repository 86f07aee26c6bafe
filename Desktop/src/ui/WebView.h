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
    // ok, and the HTTP status when the server answered with one (0 otherwise).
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
    void finish(bool ok, int status) { if (handler) handler(ok, status, url()); }
    // What the policy says of a click on url (Load without a policy).
    Navigation click(const std::string& u) { return policy ? policy(u) : Navigation::Load; }
};

} // namespace ui
