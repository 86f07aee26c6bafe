#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

class ZVNetCore;
class ZVPeerConn;
class ZVSwarmTransfer;

// Decides which peers of one transfer may download from us. Interested peers
// are unchoked at once while slots are free; every round (30 s) the worst of
// the peers unchoked long enough give their slots to peers that waited, taken
// alternately as the best downloader and in the waiting list's random order.
// A peer that says it is interested and then asks for nothing would keep its
// slot for rounds while a real leecher waits: an unchoked peer that has sent
// no request for a few seconds gives its slot to a waiting peer that has not
// shown itself idle, and every fill takes peers that requested before, then
// untried ones, and peers found idle only when nobody else waits.
// Owned by the transfer's connection manager; core thread only, except
// setChokeAll, which posts itself there.
class ZVChoker : private boost::noncopyable {
public:
    static constexpr unsigned int ROUND_INTERVAL_MS = 30000;
    // A peer keeps its slot for at least ceil(80 s / 30 s) rounds.
    static constexpr unsigned int KEEP_ROUNDS = 3;
    // An unchoked peer without a request for this long is idle.
    static constexpr int64_t IDLE_UNCHOKE_MS = 5000;
    // How often the unchoked peers are checked for idleness.
    static constexpr unsigned int IDLE_CHECK_MS = 1000;

    ZVChoker(ZVNetCore& netCore, ZVSwarmTransfer& torrent);
    // amountLeft: the bytes the transfer still has to download (0 seeding).
    ZVChoker(ZVNetCore& netCore, const boost::function<uint64_t()>& amountLeft);
    virtual ~ZVChoker();

    void wakeUp();
    void setMaxUploadRate(unsigned int bytesPerSecond);
    void onConnectionMade(ZVPeerConn* conn);
    void onInterested(ZVPeerConn* conn);
    void onNotInterested(ZVPeerConn* conn);
    void onConnectionLost(ZVPeerConn* conn, bool noRefill);
    void setChokeAll(bool on);
    // The upload side accepted a request of an unchoked peer.
    void onRequest(ZVPeerConn* conn);
    bool allChoked() const { return m_chokeAll; }

    // One round; runs by itself every round interval once woken up.
    void periodicUnchoke();
    // Chokes the unchoked peers that have been idle for IDLE_UNCHOKE_MS
    // while a peer not known to be idle waits; runs by itself every
    // IDLE_CHECK_MS once woken up.
    void checkIdle();
    // Tests shorten or stretch the rounds.
    void setRoundInterval(unsigned int ms) { m_roundIntervalMs = ms; }
    // Tests drive the clock of the idle check (milliseconds).
    void setClock(const boost::function<int64_t()>& nowMs) { m_nowMs = nowMs; }
    // Whether the peer was choked for idleness and has not requested since.
    bool isIdle(ZVPeerConn* conn) const;

    unsigned int getRound() const { return m_round; }
    unsigned int getRegularSlots() const { return m_regularSlots; }
    unsigned int getRotatingSlots() const { return m_rotatingSlots; }
    const std::set<ZVPeerConn*>& getUnchoked() const { return m_unchoked; }
    const std::list<ZVPeerConn*>& getChoked() const { return m_choked; }

private:
    // What the choker knows of a peer's requests.
    struct PeerRecord {
        int64_t unchokedAt = 0;
        int64_t lastRequestAt = 0;
        bool requested = false;
        bool idle = false;
        // Unchoked as it connected, before it said it was interested.
        bool early = false;
    };
    // 0: has requested before, 1: not tried yet, 2: found idle.
    int rank(ZVPeerConn* conn) const;
    bool idleNow(ZVPeerConn* conn, int64_t now) const;
    void idleTick();
    void doChokeAll(bool on);
    void doUnchoke(ZVPeerConn* conn);
    void doChoke(ZVPeerConn* conn);
    bool fillOne(const std::set<ZVPeerConn*>* allowed);
    void fillUnchoked(const std::set<ZVPeerConn*>* allowed);
    bool downloading() const { return m_amountLeft() > 0; }
    unsigned int slots() const { return m_regularSlots + m_rotatingSlots; }

    ZVNetCore& m_netCore;
    boost::function<uint64_t()> m_amountLeft;
    bool m_awake;
    bool m_chokeAll;
    unsigned int m_roundIntervalMs;
    unsigned int m_round;
    unsigned int m_keepRounds;
    unsigned int m_regularSlots;
    unsigned int m_rotatingSlots;
    // false: the next fill takes the best downloader; flips after every fill.
    bool m_bestNext;
    std::set<ZVPeerConn*> m_unchoked;
    std::list<ZVPeerConn*> m_choked;
    std::map<ZVPeerConn*, PeerRecord> m_records;
    boost::function<int64_t()> m_nowMs;
};
