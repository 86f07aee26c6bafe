#pragma once

// What the tracker tests share: builders of reply datagrams and a one-line
// summary of a parsed reply, so a table can state the whole expected result.

#include <cstdint>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVTrackerResponse.h"

namespace zvtrackertest {

inline std::string beN(uint64_t v, int bytes)
{
    std::string out;
    for (int i = bytes - 1; i >= 0; --i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}
inline std::string be16(uint32_t v) { return beN(v, 2); }
inline std::string be32(uint32_t v) { return beN(v, 4); }
inline std::string be64(uint64_t v) { return beN(v, 8); }

inline std::string ip4(const std::string& dotted)
{
    return be32(boost::asio::ip::make_address_v4(dotted).to_uint());
}

// "UDPR", the version and the fields both versions share (25 bytes); a v2
// reply continues with its live fields, every reply with the tuple count.
inline std::string udprHead(int version, uint32_t seq, uint32_t interval, int32_t downloads, int32_t seeds,
                            int32_t leeches)
{
    return std::string("UDPR") + static_cast<char>(version) + be32(seq) + be32(interval) +
           be32(static_cast<uint32_t>(downloads)) + be32(static_cast<uint32_t>(seeds)) +
           be32(static_cast<uint32_t>(leeches));
}

inline std::string tcpTuple(int type, const std::string& ip, uint16_t port)
{
    return std::string(1, '\x07') + static_cast<char>(type) + ip4(ip) + be16(port);
}

inline std::string timedTuple(int type, const std::string& ip, uint16_t port, uint16_t secs, int initiator)
{
    return std::string(1, '\x0a') + static_cast<char>(type) + ip4(ip) + be16(port) + be16(secs) +
           static_cast<char>(initiator);
}

inline std::string addrs(const ZVTrackerResponse::AddrList& list)
{
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i)
        out += (i ? "," : "") + list[i].to_string();
    return out + "]";
}

inline std::string timed(const ZVTrackerResponse::TimedPeerList& list)
{
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i)
        out += (i ? "," : "") + list[i].addr.to_string() + "/" + std::to_string(list[i].secs) + "/" +
               (list[i].initiator ? "1" : "0");
    return out + "]";
}

template <class T> std::string opt(const boost::optional<T>& v)
{
    return v ? std::to_string(*v) : std::string("-");
}

// "null", "fail seq=.. code=.. text=none|'..'", or "ok seq=.. int=.. dl=..
// tot=.. s=.. l=.. [live=start/now/delay/highest/finished] tcp=[..] udp=[..]
// stunt=[addr/secs/initiator,..] stun2=[..]".
inline std::string summary(const boost::shared_ptr<ZVTrackerResponse>& r)
{
    if (!r)
        return "null";
    const std::string seq = "seq=" + std::to_string(r->seq);
    if (!r->success)
        return "fail " + seq + " code=" + std::to_string(r->failureCode) + " text=" +
               (r->failureReason ? "'" + std::string(r->failureReason->begin(), r->failureReason->end()) + "'"
                                 : std::string("none"));
    std::string out = "ok " + seq + " int=" + std::to_string(r->interval) + " dl=" + std::to_string(r->downloads) +
                      " tot=" + std::to_string(r->totalPeers) + " s=" + std::to_string(r->seeds) +
                      " l=" + std::to_string(r->leeches);
    if (r->streamStartTime || r->timeNow || r->requestDelay || r->highestPieceNum || r->streamFinished)
        out += " live=" + opt(r->streamStartTime) + "/" + opt(r->timeNow) + "/" + opt(r->requestDelay) + "/" +
               opt(r->highestPieceNum) + "/" + opt(r->streamFinished);
    return out + " tcp=" + addrs(r->tcpPeers) + " udp=" + addrs(r->udpPeers) + " stunt=" + timed(r->stuntPeers) +
           " stun2=" + timed(r->stun2Peers);
}

} // namespace zvtrackertest
