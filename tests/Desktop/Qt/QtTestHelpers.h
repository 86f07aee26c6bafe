#pragma once

#include <QEventLoop>
#include <QTimer>

namespace zvtest {

// Runs Qt's event loop until done() holds; false when it does not within
// timeoutMs (a verdict then comes from the condition, not the time).
template <class Pred>
bool spinUntil(Pred done, int timeoutMs = 10000)
{
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(timeoutMs);
    while (!done() && guard.isActive())
        loop.processEvents(QEventLoop::WaitForMoreEvents, 20);
    return done();
}

} // namespace zvtest
