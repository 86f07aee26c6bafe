#pragma once

#include <functional>
#include <string>

namespace ui {

// The package password sheet: a secure field, the line that says whom to
// ask, OK and Cancel. The backend calls the handlers on the main thread.
class PackagePasswordWindow {
public:
    virtual ~PackagePasswordWindow() {}
    virtual std::string password() const = 0;
    virtual void clearPassword() = 0;
    virtual void setSenderText(const std::string& text) = 0;
    // Shown as a sheet on the main window.
    virtual void beginSheet() = 0;
    virtual void endSheet(int code) = 0;
    virtual void onOK(std::function<void()> handler) = 0;
    virtual void onCancel(std::function<void()> handler) = 0;
};

} // namespace ui
