#pragma once

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVResult.h"

class ZVTrackerConnListener;
struct ZVAnnounceRequest;

// One announce of one transfer to its tracker, over UDP or HTTP. Created by
// its owner, which calls sendRequest once and releases the connection after
// the first report (or its own time-out); net core thread only.
class ZVTrackerConn : private boost::noncopyable {
public:
    explicit ZVTrackerConn(const boost::shared_ptr<ZVTrackerConnListener>& listener);
    virtual ~ZVTrackerConn();

    virtual ZVResult sendRequest(const ZVAnnounceRequest& request) = 0;

    // A final announce changes hands to the holder that keeps it alive.
    void setListener(const boost::shared_ptr<ZVTrackerConnListener>& listener) { m_listener = listener; }
    const boost::shared_ptr<ZVTrackerConnListener>& getListener() const { return m_listener; }

protected:
    boost::shared_ptr<ZVTrackerConnListener> m_listener;
};
