#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ui {

class Window;

// One alert: a bold message, a smaller informative text below it, buttons
// in order (the first is the default). The pressed button is reported as
// 1000 for the first, 1001 for the second, and so on.
struct AlertSpec {
    enum Style { Warning, Informational };
    Style style = Warning;
    std::string icon;   // an image name; empty for the application's icon
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;
    std::string helpAnchor;   // empty: no help button
};

enum { AlertFirstButton = 1000 };

class AlertPresenter {
public:
    virtual ~AlertPresenter() {}
    // Shows the alert and waits for a button; returns 1000 + its index.
    virtual int runModal(const AlertSpec& alert) = 0;
    // Attaches the alert to parent (window-modal) and returns at once;
    // onEnd, when given, gets the button once one is pressed.
    virtual void beginSheet(const AlertSpec& alert, Window* parent, std::function<void(int)> onEnd) = 0;
};

} // namespace ui
