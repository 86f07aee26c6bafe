#pragma once

#include <cstdint>
#include <list>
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
// Owned by the transfer's connection manager; core thread only, except
// setChokeAll, which posts itself there.
class ZVChoker : private boost::noncopyable {
public:
    static constexpr unsigned int ROUND_INTERVAL_MS = 30000;
    // A peer keeps its slot for at least ceil(80 s / 30 s) rounds.
    static constexpr unsigned int KEEP_ROUNDS = 3;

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
    bool allChoked() const { return m_chokeAll; }

    // One round; runs by itself every round interval once woken up.
    void periodicUnchoke();
    // Tests shorten or stretch the rounds.
    void setRoundInterval(unsigned int ms) { m_roundIntervalMs = ms; }

    unsigned int getRound() const { return m_round; }
    unsigned int getRegularSlots() const { return m_regularSlots; }
    unsigned int getRotatingSlots() const { return m_rotatingSlots; }
    const std::set<ZVPeerConn*>& getUnchoked() const { return m_unchoked; }
    const std::list<ZVPeerConn*>& getChoked() const { return m_choked; }

private:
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
};
