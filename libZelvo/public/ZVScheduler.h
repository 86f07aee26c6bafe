#pragma once

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVResult.h"

class ZVDnsResolver;
class ZVNetCore;

// C-callback scheduling over one network core, for the client layers. It
// keeps no queue of its own; it owns one name resolver (and so one resolver
// thread). Callable from any thread; callbacks run on the core's thread.
// Callers unschedule their pending callbacks before destroying it.
class ZVScheduler : private boost::noncopyable {
public:
    explicit ZVScheduler(ZVNetCore& core);
    ~ZVScheduler();

    // fn(arg) once, delayMs from now, filed under tag.
    void schedule(void (*fn)(void*), void* arg, unsigned int delayMs, void* tag);
    // Removes every pending callback of tag, waiting for one of them that is
    // running on the core right now.
    void unschedule(void* tag);
    // fn(arg) on the core's thread; returns once it ran (ZV_FAILURE when it
    // could not run). Never to be called on that thread itself.
    ZVResult schedBlock(void (*fn)(void*), void* arg);

    ZVNetCore& getNetCore() { return m_core; }
    ZVDnsResolver& getResolver() { return *m_resolver; }

private:
    ZVNetCore& m_core;
    boost::shared_ptr<ZVDnsResolver> m_resolver;
};
