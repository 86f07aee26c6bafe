#pragma once

// The windows the menus open that belong to other parts of the client: the
// about window, the bug-report form and the composer. Their owners
// implement it (MainMenuController::setWindows); while none is installed
// those commands show nothing. Main thread only.
class MenuWindows {
public:
    virtual ~MenuWindows() {}
    virtual void showAboutWindow() = 0;
    // 0 a bug report, 1 feedback.
    virtual void showBugReport(int reportType) = 0;
    // The empty composer; sendType (the menu item's tag) when not negative.
    virtual void showComposer(int sendType) = 0;
};
