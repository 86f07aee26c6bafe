#pragma once

#include <functional>

#include "RunLoop.h"

namespace ui {
class Window;
}

// A window that fades out when closed: 0.05 of opacity every 1/90 s, then
// it closes. The opacity is applied through the window's backend.
class ZVWindow {
public:
    ZVWindow(ui::Window& window, std::function<void(double alpha)> applyAlpha)
        : m_window(window), m_apply(std::move(applyAlpha))
    {
    }
    ~ZVWindow();
    void performClose();
    void fadeIn();
    double alphaValue() const { return m_alpha; }
    void setAlphaValue(double a);
    void _fadeOut();
    void _fadeIn();

private:
    ui::Window& m_window;
    std::function<void(double)> m_apply;
    double m_alpha = 1.0;
    plat::RunLoop::TimerId m_timer = 0;
};
