#pragma once

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <map>

class ZVTrackerConn;

// Keeps the connections that carry stopping transfers' final announces alive
// after their transfer is gone, until each one finishes or the holder is
// emptied. One per network core; used on that core's thread only.
class ZVFinalAnnounceHolder : private boost::noncopyable {
public:
    ZVFinalAnnounceHolder();
    virtual ~ZVFinalAnnounceHolder();

    void addConn(const boost::shared_ptr<ZVTrackerConn>& conn);
    // The connection goes when its last owner does; it may be the caller.
    void connFinished(ZVTrackerConn& conn);
    // Abandons every final announce still under way.
    void killAll();

    size_t size() const { return m_conns.size(); }

private:
    typedef std::map<ZVTrackerConn*, boost::shared_ptr<ZVTrackerConn>> ConnMap;
    ConnMap m_conns;
};
