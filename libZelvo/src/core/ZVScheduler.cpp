/*
 * Passes timed calls, cancelling by tag and blocking calls straight on to the core, so it keeps no
 * queue of its own and the core must outlive it.
 */
#include "ZVScheduler.h"

#include <boost/bind/bind.hpp>

#include "ZVDnsResolver.h"
#include "ZVNetCore.h"

ZVScheduler::ZVScheduler(ZVNetCore& core) : m_core(core), m_resolver(new ZVDnsResolver()) {}

ZVScheduler::~ZVScheduler() {}

void ZVScheduler::schedule(void (*fn)(void*), void* arg, unsigned int delayMs, void* tag)
{
    m_core.schedFunc(fn, arg, delayMs, tag);
}

void ZVScheduler::unschedule(void* tag)
{
    m_core.unschedule(tag, false);
}

ZVResult ZVScheduler::schedBlock(void (*fn)(void*), void* arg)
{
    return m_core.schedBlock(boost::bind(fn, arg), false);
}
