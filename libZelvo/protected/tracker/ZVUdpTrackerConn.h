#pragma once

#include "ZVNetCore.h"  // before any other asio header: see the note there

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <chrono>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVAnnounceRequest.h"
#include "ZVBuf.h"
#include "ZVKillFlag.h"
#include "ZVNetAddr.h"
#include "ZVTorrentHash.h"
#include "ZVTrackerConn.h"
#include "ZVUdpSocketListener.h"

class ZVByteRange;
class ZVTrackerResponse;
class ZVUdpSocket;

// One announce over the system's own UDP protocol: resolves the tracker's
// host, sends one "UDPA" datagram from a fresh connected socket and reports
// each reply that answers it. No retransmission and no time-out here: the
// owner's time-out covers both. The first reply that answers the request,
// or the socket's end, closes the exchange: the listener hears onResponse or
// onClose once, and nothing after it (a datagram that is no reply at all is
// only an onError, and the real reply may still follow). Lives on one net
// core (the core thread for announces); every call and event happens there.
// The socket goes through ZVNetCore::deleteLater, at the close or with us.
class ZVUdpTrackerConn : public ZVTrackerConn {
public:
    enum class State {
        Created,    // sendRequest has not run
        Resolving,  // the tracker's host is being resolved and connected to
        Awaiting,   // the datagram went out; replies are read
        Closing     // the listener has been told the end; the socket is let go
    };

    static constexpr uint32_t VERSION = 2;
    static constexpr uint32_t HEADER_SIZE = 95;   // the datagram without its token

    // Only the host of url is used; the datagram goes to udpPort. Throws the
    // URL parser's ZVResultException for a URL it rejects.
    ZVUdpTrackerConn(ZVNetCore& core, const std::string& url, uint16_t udpPort, const ZVTorrentHash& hash,
                     const std::vector<char>& peerId, const boost::shared_ptr<ZVTrackerConnListener>& listener);
    ~ZVUdpTrackerConn() override;

    // Starts resolving and connecting; the datagram goes out once connected.
    ZVResult sendRequest(const ZVAnnounceRequest& request) override;

    // The process-wide sequence: 1 for the first request, then up by one.
    static uint32_t nextSeqNum();

    // The request datagram for these values (the sequence number, the local
    // address and the request); the connection sends exactly this.
    static ZVBuf buildRequest(uint32_t seq, const ZVTorrentHash& hash, const std::vector<char>& peerId,
                              const boost::asio::ip::address_v4& localAddr, const ZVAnnounceRequest& request);

    // From the socket's listener.
    void parse(const char* data, unsigned length);
    void notifyClose();

    State state() const { return m_state; }
    static const char* stateName(State s);

    class ZVUdpTrackerSockListener : public ZVUdpSocketListener {
    public:
        explicit ZVUdpTrackerSockListener(ZVUdpTrackerConn* conn) : m_conn(conn) {}
        // The socket is connected: only the tracker's datagrams arrive.
        void onPacket(const ZVByteRange& data, const boost::asio::ip::udp::endpoint&) override;
        void onClose() override { m_conn->notifyClose(); }

    private:
        ZVUdpTrackerConn* m_conn;   // the connection owns the socket, the socket owns this
    };

private:
    // The socket's connect callback, guarded by our kill flag: the socket may
    // outlive us until its deferred delete runs.
    void onConnected(const ZVAnnounceRequest& request);
    ZVResult continueRequest(const ZVAnnounceRequest& request);
    void setState(State s);
    // Moves to Closing, lets the socket go and tells the listener once: the
    // reply for ZV_OK, onClose otherwise. Nothing of ours is touched after
    // the listener's call, which may release us.
    void close(ZVResult why, const boost::shared_ptr<ZVTrackerResponse>& response,
               const boost::posix_time::time_duration& rtt);
    void releaseSocket();

    ZVNetCore& m_core;
    State m_state;
    boost::shared_ptr<ZVKillFlag> m_killFlag;
    ZVNetAddr m_trackerAddr;
    ZVTorrentHash m_hash;
    std::vector<char> m_peerId;
    boost::shared_ptr<ZVUdpSocket> m_socket;
    std::chrono::steady_clock::time_point m_sendTime;
    // 0 until the request went out; no request carries 0.
    uint32_t m_sentSeq;
    std::string m_host;
    uint16_t m_udpPort;

    static std::atomic<uint32_t> s_seq;
};
