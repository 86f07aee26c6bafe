#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <map>

#include "RunLoop.h"

class QTimer;

namespace plat {

// The main run loop on Qt's event loop: timers are QTimers of this object,
// posts are queued calls to it. Create it on the main thread.
class QtRunLoop : public QObject, public RunLoop {
    Q_OBJECT
public:
    explicit QtRunLoop(QObject* parent = nullptr);
    ~QtRunLoop() override;
    TimerId after(double seconds, Task task) override;
    TimerId every(double interval, Task task) override;
    void cancel(TimerId id) override;
    void postToMain(Task task) override;
    double now() const override;

private:
    TimerId start(double seconds, bool repeat, Task task);

    QElapsedTimer m_clock;
    TimerId m_nextId;
    std::map<TimerId, QTimer*> m_timers;
};

} // namespace plat
