#pragma once

#include <functional>
#include <string>

namespace ui {

// The expired-package window: the package's name, a description that
// counts down and then tells the outcome, OK (hidden until then), Cancel,
// and a link that explains why packages expire. The backend calls the
// handlers on the main thread; onClose runs however the window closes.
class ExpiredWindow {
public:
    virtual ~ExpiredWindow() {}
    virtual void setPackageName(const std::string& name) = 0;
    virtual void setDescription(const std::string& text) = 0;
    virtual void setOKHidden(bool hidden) = 0;
    virtual void showKey() = 0;
    virtual void close() = 0;
    virtual void onOK(std::function<void()> handler) = 0;
    virtual void onCancel(std::function<void()> handler) = 0;
    virtual void onExplain(std::function<void()> handler) = 0;
    virtual void onClose(std::function<void()> handler) = 0;
};

} // namespace ui
