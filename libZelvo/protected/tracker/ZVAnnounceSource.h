#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVResult.h"

class ZVNetCore;
class ZVTorrentHash;
class ZVTrackerConn;
class ZVTrackerConnListener;
class ZVTrackerResponse;
struct ZVAnnounceRequest;

// What an announce sequencer reads of its transfer and where it reports.
// The transfer's own adapter is the one real source; the sequencer sees no
// more of the transfer than this. Core thread.
class ZVAnnounceSource {
public:
    virtual ~ZVAnnounceSource();

    virtual ZVNetCore& netCore() = 0;
    // The transfer's hash in hexadecimal, for log lines.
    virtual std::string name() const = 0;
    virtual bool noP2P() const = 0;
    // The tracker is the system's own (it knows the system's keys and events).
    virtual bool isZelvoTorrent() const = 0;
    virtual std::string trackerUrl() const = 0;
    virtual uint16_t udpTrackerPort() const = 0;
    // False while the transfer refuses every incoming link: a peer the
    // tracker sent would be closed, so its announces wait until it takes them.
    virtual bool takesConnections() const { return true; }
    virtual const ZVTorrentHash& infoHash() const = 0;
    virtual const std::vector<char>& peerId() const = 0;
    // The amount left to download, -1 when not known: no storage yet, or,
    // with needFinalCount, a layout whose piece count may still grow.
    virtual int64_t amountLeft(bool needFinalCount) const = 0;
    // Everything of a request but the amount left, the event, numwant and
    // the final announce's background flag.
    virtual void fillRequest(ZVAnnounceRequest* request) const = 0;

    // One announce connection; a null listener for a final announce, whose
    // holder sets its own. Throws the URL parser's ZVResultException.
    virtual boost::shared_ptr<ZVTrackerConn> newConn(bool udp,
                                                     const boost::shared_ptr<ZVTrackerConnListener>& listener);

    // Sends the request on a connection from newConn; final marks a
    // stopping transfer's last announce.
    virtual ZVResult sendRequest(ZVTrackerConn& conn, bool udp, bool final, const ZVAnnounceRequest& request);

    // A successful reply.
    virtual void processTrackerResponse(const boost::shared_ptr<ZVTrackerResponse>& response) = 0;
    // These may stop the sequencer that calls them.
    virtual void onTrackerError(const char* text, int code) = 0;
    virtual void onTrackerConnectFailure() = 0;
    virtual void onIpDiscovered(unsigned int address) = 0;
    virtual void onProxyHttpError(unsigned int status, ZVResult result) = 0;
};
