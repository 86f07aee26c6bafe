#include "ZVFinalAnnounceHolder.h"

#include <boost/bind/bind.hpp>

#include "ZVNetCore.h"

namespace {

void noDelete(ZVFinalAnnounceHolder*) {}

} // namespace

ZVFinalAnnounceHolder::ZVFinalAnnounceHolder() : m_self(this, noDelete) {}

ZVFinalAnnounceHolder::~ZVFinalAnnounceHolder()
{
    killAll();
    m_self.reset();
}

void ZVFinalAnnounceHolder::addConn(const boost::shared_ptr<ZVTrackerConn>& conn)
{
    if (conn)
        m_conns[conn.get()] = conn;
}

void ZVFinalAnnounceHolder::addConn(const boost::shared_ptr<ZVTrackerConn>& conn, ZVNetCore* core,
                                    unsigned int timeoutMs)
{
    if (!conn)
        return;
    m_conns[conn.get()] = conn;
    if (core != nullptr) {
        m_cores[conn.get()] = core;
        core->sched(boost::bind(&ZVFinalAnnounceHolder::expire, boost::weak_ptr<ZVFinalAnnounceHolder>(m_self),
                                conn.get()),
                    timeoutMs, conn.get());
    }
}

void ZVFinalAnnounceHolder::expire(const boost::weak_ptr<ZVFinalAnnounceHolder>& holder, ZVTrackerConn* conn)
{
    boost::shared_ptr<ZVFinalAnnounceHolder> h = holder.lock();
    if (h)
        h->connFinished(*conn);
}

void ZVFinalAnnounceHolder::connFinished(ZVTrackerConn& conn)
{
    std::map<ZVTrackerConn*, ZVNetCore*>::iterator core = m_cores.find(&conn);
    if (core != m_cores.end()) {
        // The expiry op must not outlive the connection whose address it names.
        core->second->unschedule(&conn, true);
        m_cores.erase(core);
    }
    ConnMap::iterator it = m_conns.find(&conn);
    if (it == m_conns.end())
        return;
    // Keep the reference until the entry is gone: the connection's destructor
    // may reach back into the holder.
    boost::shared_ptr<ZVTrackerConn> last = it->second;
    m_conns.erase(it);
}

void ZVFinalAnnounceHolder::killAll()
{
    std::map<ZVTrackerConn*, ZVNetCore*> cores;
    cores.swap(m_cores);
    for (const std::pair<ZVTrackerConn* const, ZVNetCore*>& c : cores)
        c.second->unschedule(c.first, true);
    // A dying connection may call connFinished; let it find an empty map
    // rather than one being cleared under it.
    ConnMap doomed;
    doomed.swap(m_conns);
}
