#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVNetAddr.h"
#include "ZVPeerType.h"
#include "ZVProtocolType.h"
#include "ZVResult.h"

class ZVByteRange;
class ZVConnMan;
class ZVRequest;

// A connection to one peer of a transfer (peer wire, HTTP/CDN source or live
// source). Lives on the core thread.
class ZVPeerConn {
public:
    virtual ~ZVPeerConn() {}

    virtual ZVNetAddr getPeerAddr() const = 0;

    // What the choker weighs: the rates of the upload and download sides in
    // bytes per second, and the round the peer was last unchoked in.
    virtual unsigned int uploadRate() = 0;
    virtual unsigned int downloadRate() = 0;
    virtual bool peerIsInterested() = 0;
    // Interested, and not excluded by the connection itself.
    virtual bool wantsUnchoke() = 0;
    // Not excluded by the connection itself, interested or not yet: a seed
    // unchokes such a peer as it connects.
    virtual bool takesEarlyUnchoke() { return false; }
    virtual unsigned int peerUnchokeTime() = 0;

    // A block goes out in slices: start, any number of continues, finish.
    virtual void startSendBlock(const ZVRequest& request, unsigned int length) = 0;
    virtual void continueSendBlock(const ZVByteRange& range) = 0;
    // Bytes [begin, begin + n) of a block read that nobody changes any more:
    // a connection may send them without copying them.
    virtual void continueSendSharedBlock(const boost::shared_ptr<ZVBuf>& data, uint32_t begin, uint32_t n)
    {
        continueSendBlock(ZVByteRange(data->data + begin, n));
    }
    virtual void finishSendBlock() = 0;
    // Bytes waiting in the channel's write queue.
    virtual unsigned int bytesQueued() = 0;

    // Sends nothing to a peer already choked.
    virtual void sendChoke() = 0;
    // Sends nothing to a peer already unchoked; round is the choker's round.
    virtual void sendUnChoke(unsigned int round) = 0;

    // The connection manager of the connection's transfer.
    virtual ZVConnMan* getConnMan() = 0;
    // The key under which the peer is banned.
    virtual std::string banName() = 0;
    // Whether the local-network rate limiter may serve the connection.
    virtual bool localRatePossible() = 0;

    // What a transfer's connection log records of the connection.
    virtual std::string getName() const { return getPeerAddr().to_string(); }
    // The peer's id as hexadecimal text; empty before the handshake.
    virtual std::string getPidStr() const { return std::string(); }
    virtual ZVPeerType peerType() const { return ZVPeerType::none; }
    virtual bool getLocallyInitiated() const { return false; }
    virtual uint64_t getBytesReceived() const { return 0; }

    // What the connection manager drives. The defaults suit a connection
    // that speaks no peer wire (tests' stand-ins).
    virtual void scheduleDeletion() {}
    virtual void wakeUp() {}
    virtual const std::vector<char>& getPid() const
    {
        static const std::vector<char> none;
        return none;
    }
    virtual ZVProtocolType getProtocolType() const { return PROTOCOL_TYPE_TCP; }
    virtual bool mayBeDisconnected() { return false; }
    // Whether this connection rather than other should go to make room.
    virtual bool amBetterDisconnect(ZVPeerConn*) { return false; }
    virtual bool isSeed() { return false; }
    virtual void sendKeepAlive() {}
    virtual void sendHave(unsigned int) {}
    // A live transfer's new lowest piece; only swarm peers hear it.
    virtual void sendLost(unsigned int) {}
    virtual void sendSpToken(const std::string&) {}
    virtual ZVResult updatePreferredBlockSize() { return ZV_OK; }
    virtual bool getSuppressConnectRetry() const { return false; }
    // When bytes last left the connection (PR_Now microseconds).
    virtual int64_t getLastSendTime() const { return 0; }

    // What a download asks of the connection it fetches through.
    virtual bool isAwake() const { return true; }
    virtual void sendInterested() {}
    virtual void sendNotInterested() {}
    virtual ZVResult sendRequestBlock(const ZVRequest&) { return ZV_OK; }
    virtual ZVResult sendCancelBlock(const ZVRequest&) { return ZV_OK; }
    // Most requests the peer takes at once.
    virtual uint32_t getMaxRequests() const { return 100; }
    // The download side's outstanding requests; none without a download side.
    virtual const std::list<boost::shared_ptr<ZVRequest> >* activeRequests() const { return nullptr; }
};
