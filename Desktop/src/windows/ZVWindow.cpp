/*
 * Fades a window by stepping its opacity on a repeating run loop timer. performClose and fadeIn
 * share one timer, and its callbacks cancel it at the end of the fade. Without a run loop neither
 * does anything, so the window stays open.
 */
#include "ZVWindow.h"

#include "Services.h"
#include "Window.h"

namespace {
const double kStep = 1.0 / 90.0;
}

ZVWindow::~ZVWindow()
{
    if (m_timer && plat::services().runLoop)
        plat::services().runLoop->cancel(m_timer);
}

void ZVWindow::setAlphaValue(double a)
{
    m_alpha = a;
    if (m_apply)
        m_apply(a);
}

void ZVWindow::performClose()
{
    plat::RunLoop* loop = plat::services().runLoop;
    if (!loop)
        return;
    // A fade under way is replaced, so two timers never pull the opacity in opposite directions;
    // the new one goes on from the current value.
    if (m_timer)
        loop->cancel(m_timer);
    m_timer = loop->every(kStep, [this]() { _fadeOut(); });
}

void ZVWindow::fadeIn()
{
    plat::RunLoop* loop = plat::services().runLoop;
    if (!loop)
        return;
    if (m_timer)
        loop->cancel(m_timer);
    m_timer = loop->every(kStep, [this]() { _fadeIn(); });
}

void ZVWindow::_fadeOut()
{
    // Compared with a little slack: twenty steps of 0.05 in floating point
    // leave a few parts in 1e17 above zero.
    if (m_alpha > 1e-9) {
        setAlphaValue(m_alpha - 0.05);
        return;
    }
    // From full opacity, twenty ticks dim the window and the twenty-first closes it.
    m_window.close();
    plat::services().runLoop->cancel(m_timer);
    m_timer = 0;
}

void ZVWindow::_fadeIn()
{
    if (m_alpha < 1.0 - 1e-9) {
        setAlphaValue(m_alpha + 0.05);
        return;
    }
    plat::services().runLoop->cancel(m_timer);
    m_timer = 0;
}
