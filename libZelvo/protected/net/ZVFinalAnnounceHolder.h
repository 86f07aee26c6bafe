#pragma once

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstddef>
#include <map>

class ZVNetCore;
class ZVTrackerConn;

// Keeps the connections that carry stopping transfers' final announces alive
// after their transfer is gone, until each one finishes or the holder is
// emptied. One per network core; used on that core's thread only. The holder
// only owns and keys the connections: the tracker code that adds one also
// gives it the listener that calls connFinished, so the network layer never
// needs to know what a tracker connection is.
class ZVFinalAnnounceHolder : private boost::noncopyable {
public:
    ZVFinalAnnounceHolder();
    virtual ~ZVFinalAnnounceHolder();

    void addConn(const boost::shared_ptr<ZVTrackerConn>& conn);
    // With a core, also gives up on it after timeoutMs there: a tracker that
    // never answers must not keep a socket for good.
    void addConn(const boost::shared_ptr<ZVTrackerConn>& conn, ZVNetCore* core, unsigned int timeoutMs);
    // The connection goes when its last owner does; it may be the caller.
    void connFinished(ZVTrackerConn& conn);
    // Abandons every final announce still under way.
    void killAll();

    size_t size() const { return m_conns.size(); }

private:
    static void expire(const boost::weak_ptr<ZVFinalAnnounceHolder>& holder, ZVTrackerConn* conn);

    typedef std::map<ZVTrackerConn*, boost::shared_ptr<ZVTrackerConn>> ConnMap;
    ConnMap m_conns;
    // The cores whose expiry ops are filed under a connection's address.
    std::map<ZVTrackerConn*, ZVNetCore*> m_cores;
    boost::shared_ptr<ZVFinalAnnounceHolder> m_self;   // non-owning, for weak handles
};
