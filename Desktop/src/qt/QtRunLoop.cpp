/*
 * Runs tasks later, repeatedly or from the event queue. Both kinds of timer pass through start(),
 * which files a QTimer in m_timers under a fresh id; cancel() takes it out again, and a one-shot
 * cancels itself as it fires. Posted tasks bypass the map, so they have no id to cancel.
 */
#include "QtRunLoop.h"

#include <QMetaObject>
#include <QTimer>
#include <cmath>

namespace plat {

QtRunLoop::QtRunLoop(QObject* parent) : QObject(parent), m_nextId(1)
{
    m_clock.start();
}

QtRunLoop::~QtRunLoop()
{
    for (auto& t : m_timers)
        delete t.second;
}

RunLoop::TimerId QtRunLoop::start(double seconds, bool repeat, Task task)
{
    const TimerId id = m_nextId++;
    QTimer* timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(!repeat);
    // Rounded up so as not to ask for less than the given time: 0.0015 s becomes 2 ms. Negative
    // delays count as 0, and longer ones than an int holds stop at 2147483647 ms, about 24.8 days.
    const double ms = std::ceil((seconds > 0 ? seconds : 0) * 1000.0);
    timer->setInterval(static_cast<int>(ms > 2147483647.0 ? 2147483647.0 : ms));
    connect(timer, &QTimer::timeout, this, [this, id, repeat, task]() {
        if (!repeat)
            cancel(id);   // before the task, which may set a timer of the same moment
        task();
    });
    m_timers[id] = timer;
    timer->start();
    return id;
}

RunLoop::TimerId QtRunLoop::after(double seconds, Task task)
{
    return start(seconds, false, std::move(task));
}

RunLoop::TimerId QtRunLoop::every(double interval, Task task)
{
    // An interval of 0 would fire on each pass of the event loop, so it becomes 1 ms.
    return start(interval > 0 ? interval : 1e-3, true, std::move(task));
}

void QtRunLoop::cancel(TimerId id)
{
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    it->second->stop();
    // Not deleted at once: the timer may be the one whose signal runs now.
    it->second->deleteLater();
    m_timers.erase(it);
}

void QtRunLoop::postToMain(Task task)
{
    QMetaObject::invokeMethod(this, [task]() { task(); }, Qt::QueuedConnection);
}

double QtRunLoop::now() const
{
    return static_cast<double>(m_clock.nsecsElapsed()) / 1e9;
}

} // namespace plat
