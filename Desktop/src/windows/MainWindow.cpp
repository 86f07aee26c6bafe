/*
 * Acts on a few Control+Shift keys and decides whether the main window may come forward. Both
 * paths look up the window bridge at the moment of the call, so they also work before one is
 * installed.
 */
#include "MainWindow.h"

#include "Paths.h"
#include "Services.h"
#include "ShellContext.h"
#include "Shell.h"
#include "WindowBridge.h"
#include "Window.h"

std::string MainWindow::logFilePath()
{
    return plat::Paths::join(plat::Paths::join(plat::Paths::applicationSupport(), "dat"), "zelvo.log");
}

bool MainWindow::keyDown(bool control, bool shift, const std::string& chars)
{
    if (!control || !shift || chars.empty())
        return false;
    WindowBridge* b = windowBridge();
    plat::Shell* shell = plat::services().shell;
    // With Control held a letter is expected as its control code, its place in the alphabet: L is
    // the twelfth letter, hence 12.
    switch (chars[0]) {
    case 12:   // L
        if (b)
            b->showLogLevelWindow();
        // A recognised key counts as handled even when there is no bridge to act on it.
        return true;
    case 11:   // K
        if (shell)
            shell->openFile(logFilePath());
        return true;
    case 10:   // J
        if (b)
            b->showSignInWindow();
        return true;
    case 19:   // S: the local server's root page
        if (shell)
            shell->openUrl(shellLocalServerAddress());
        return true;
    default:
        return false;
    }
}

bool MainWindow::mayShow()
{
    // Without a bridge nothing holds the window back.
    WindowBridge* b = windowBridge();
    if (!b || b->okToShowMainWindow())
        return true;
    b->setShowMainWindow(true);
    return false;
}

bool MainWindow::makeKeyAndOrderFront()
{
    if (!mayShow())
        return false;
    m_window.show();
    return true;
}
