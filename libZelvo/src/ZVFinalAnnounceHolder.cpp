#include "ZVFinalAnnounceHolder.h"

ZVFinalAnnounceHolder::ZVFinalAnnounceHolder() {}

ZVFinalAnnounceHolder::~ZVFinalAnnounceHolder()
{
    killAll();
}

void ZVFinalAnnounceHolder::addConn(const boost::shared_ptr<ZVTrackerConn>& conn)
{
    if (conn)
        m_conns[conn.get()] = conn;
}

void ZVFinalAnnounceHolder::connFinished(ZVTrackerConn& conn)
{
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
    // A dying connection may call connFinished; let it find an empty map
    // rather than one being cleared under it.
    ConnMap doomed;
    doomed.swap(m_conns);
}
