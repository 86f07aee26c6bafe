/*
 * Builds the tracker connection for an announce, UDP or HTTP as the caller asks, from the source's
 * own accessors, and passes requests on to it.
 */
#include "ZVAnnounceSource.h"

#include "ZVHttpTrackerConn.h"
#include "ZVUdpTrackerConn.h"

ZVAnnounceSource::~ZVAnnounceSource() {}

boost::shared_ptr<ZVTrackerConn> ZVAnnounceSource::newConn(bool udp,
                                                           const boost::shared_ptr<ZVTrackerConnListener>& listener)
{
    if (udp)
        return boost::shared_ptr<ZVTrackerConn>(
            new ZVUdpTrackerConn(netCore(), trackerUrl(), udpTrackerPort(), infoHash(), peerId(), listener));
    return boost::shared_ptr<ZVTrackerConn>(
        new ZVHttpTrackerConn(netCore(), trackerUrl(), infoHash(), peerId(), isZelvoTorrent(), listener));
}

// Both flags are ignored here; the connection's own result goes back unchanged.
ZVResult ZVAnnounceSource::sendRequest(ZVTrackerConn& conn, bool, bool, const ZVAnnounceRequest& request)
{
    return conn.sendRequest(request);
}
