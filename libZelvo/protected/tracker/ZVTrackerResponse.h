#pragma once

#include <cstdint>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVNetAddr.h"

class ZVByteRange;

// One parsed announce reply, whichever way it came: the UDP datagrams "UDPR"
// and "UDPE" or the bencoded body of an HTTP announce. A plain value, built
// once by the readers and only read afterwards (by the announce sequencer and
// the transfer), so it may be shared between holders freely.
//
// What the readers guarantee of hostile input: peers whose address is
// 0.0.0.0 or whose port is 0 never reach the lists (nobody can be dialled
// there), and the failure text holds at most MAX_FAILURE_TEXT bytes with no
// control characters (it ends up in logs and in front of the user). The
// interval is passed on as read; bounding it is the scheduler's business.
class ZVTrackerResponse {
public:
    static constexpr uint32_t MAX_FAILURE_TEXT = 1024;

    struct TimedPeer {
        TimedPeer() : secs(0), initiator(false) {}
        TimedPeer(const ZVNetAddr& a, uint16_t s, bool i) : addr(a), secs(s), initiator(i) {}
        ZVNetAddr addr;
        uint16_t secs;     // the wire's signed seconds; negative ones read as 0
        bool initiator;
    };
    typedef std::vector<ZVNetAddr> AddrList;
    typedef std::vector<TimedPeer> TimedPeerList;

    ZVTrackerResponse(bool success, const boost::shared_ptr<std::vector<char> >& failureReason, int32_t failureCode,
                      uint32_t interval, int32_t downloads, int32_t totalPeers, int32_t seeds, int32_t leeches,
                      const boost::optional<int64_t>& streamStartTime, const boost::optional<int64_t>& timeNow,
                      const boost::optional<int32_t>& requestDelay, const boost::optional<uint32_t>& highestPieceNum,
                      const boost::optional<uint32_t>& streamFinished, const AddrList& tcpPeers,
                      const AddrList& udpPeers, const TimedPeerList& stuntPeers, const TimedPeerList& stun2Peers,
                      uint32_t seq);

    // A reply datagram; null when the bytes are not a valid reply.
    static boost::shared_ptr<ZVTrackerResponse> createFromUdp(const char* data, unsigned length);
    // An HTTP reply body; null when it is not a valid reply.
    static boost::shared_ptr<ZVTrackerResponse> createFromTcp(const ZVByteRange& body);

    bool success;
    boost::shared_ptr<std::vector<char> > failureReason;   // null when none
    int32_t failureCode;
    uint32_t interval;
    int32_t downloads;
    int32_t totalPeers;
    int32_t seeds;
    int32_t leeches;
    boost::optional<int64_t> streamStartTime;
    boost::optional<int64_t> timeNow;
    boost::optional<int32_t> requestDelay;
    boost::optional<uint32_t> highestPieceNum;
    boost::optional<uint32_t> streamFinished;
    AddrList tcpPeers;
    AddrList udpPeers;
    TimedPeerList stuntPeers;
    TimedPeerList stun2Peers;
    uint32_t seq;           // of a UDP reply; 0 for HTTP
};
