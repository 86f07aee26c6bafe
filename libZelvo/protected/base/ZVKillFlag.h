#pragma once

#include <boost/noncopyable.hpp>
#include <boost/thread/recursive_mutex.hpp>

// Shared between an I/O object and the completion handlers it starts: the
// object's destructor sets it, so a handler that runs late finds it set and
// leaves the (gone) object alone. A handler holds `mutex` for its whole run
// and checks `killed` first; the mutex is recursive because a listener
// called under it may destroy the object, whose destructor sets the flag
// again on the same thread. Derived flags may own the buffers that pending
// operations still use.
class ZVKillFlag : private boost::noncopyable {
public:
    ZVKillFlag();
    virtual ~ZVKillFlag();

    // Under the mutex.
    void set();
    bool isKilled();

    bool killed;
    boost::recursive_mutex mutex;
};
