#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVTorrentHash.h"

class ZVTorrent;

// Every transfer of one core thread: the id the engine's client knows it by
// (from 1, never reused), its info hash (one transfer per hash), and whether
// it is started, which is what peers, local streams and RTMP viewers may
// reach.
//
// Thread rule: the core thread owns the registry. Only the core thread adds,
// starts, stops and removes entries, and only it walks them (transfers,
// forEachStarted, contains); it reads without the mutex, which it takes only
// while it writes. Any other thread (the client's calls on the engine) looks
// single entries up by id or hash, under the mutex. A transfer found there
// stays alive only because that thread is the one that destroys transfers:
// it hides the id before it posts the destroy, so that it never finds a
// transfer whose destroy is on its way. The client also reserves the id of a
// transfer whose creation it posts to the core thread, so that it names the
// transfer before the core thread has made it.
class ZVTransferRegistry : private boost::noncopyable {
public:
    ZVTransferRegistry();

    // Any thread: a fresh id for a transfer whose creation is on its way to
    // the core thread; it is pending until add takes it or release drops it.
    unsigned int reserveId();
    // Core thread: the creation of a reserved id failed.
    void release(unsigned int reserved);
    // Any thread: the id's destroy is being posted. From now on findById
    // answers nothing for it unless asked to see hidden ids (the core
    // thread's own look-ups, which run what was posted before the destroy);
    // a pending id's transfer is hidden as it is added. False for an id that
    // names nothing (never handed out, forgotten, released, hidden already).
    bool hide(unsigned int id);
    // Core thread. The id of the new entry (reserved, when given one that is
    // pending, else a fresh one); 0, with nothing added, when a transfer of
    // the hash (its info hash, which never changes) or the transfer itself is
    // registered already, or the reserved id is not pending.
    unsigned int add(ZVTorrent* torrent, const ZVTorrentHash& hash, unsigned int reserved = 0);
    // Core thread: whether it changed (false for an unknown or leaving
    // transfer, or one that was so already).
    bool setStarted(ZVTorrent* torrent, bool started);
    // Core thread: the transfer is being destroyed. It leaves the walks and
    // the hash look-ups now (it is no longer started either) but keeps its id
    // until forget, so that what it reports on its way out still names it.
    // False when it was not registered.
    bool beginRemoval(ZVTorrent* torrent);
    void forget(ZVTorrent* torrent);

    // Any thread. With pending given, it tells whether the id is reserved and
    // its transfer not yet made (the result is then null). A hidden id is
    // neither found nor pending unless seeHidden.
    ZVTorrent* findById(unsigned int id, bool* pending = nullptr, bool seeHidden = false) const;
    // Whether the transfer registered for the hash is hidden: its destroy
    // has been posted and has not run yet.
    bool hashHidden(const ZVTorrentHash& hash) const;
    // 0 for a transfer never registered or forgotten.
    unsigned int idOf(const ZVTorrent* torrent) const;
    // A registered transfer of the hash that is not leaving.
    ZVTorrent* findByHash(const ZVTorrentHash& hash) const;
    ZVTorrent* findStarted(const ZVTorrentHash& hash) const;
    // Registered transfers not leaving.
    std::size_t size() const { return m_size.load(); }

    // Core thread.
    bool contains(const ZVTorrent* torrent) const;
    // Registered transfers not leaving, in the order they were added.
    const std::vector<ZVTorrent*>& transfers() const { return m_transfers; }
    // f(ZVTorrent*) on each started transfer in info-hash order (its bytes
    // compared unsigned, first byte first), under the mutex: f must not
    // write the registry.
    template <class F> void forEachStarted(F f) const
    {
        boost::mutex::scoped_lock lock(m_mutex);
        for (const auto& e : m_byHash)
            if (e.second->started)
                f(e.second->torrent);
    }

private:
    struct Entry {
        ZVTorrent* torrent;
        ZVTorrentHash hash;
        bool started;
        bool leaving;
        bool hidden;
    };

    mutable boost::mutex m_mutex;
    // Node-based: the index below keeps pointers to these entries.
    std::unordered_map<unsigned int, Entry> m_byId;
    std::unordered_map<const ZVTorrent*, unsigned int> m_ids;
    std::map<ZVTorrentHash, Entry*> m_byHash;
    std::vector<ZVTorrent*> m_transfers;
    std::unordered_set<unsigned int> m_reserved;
    // Reserved ids whose destroy was posted before their creation ran.
    std::unordered_set<unsigned int> m_hiddenReserved;
    std::atomic<std::size_t> m_size;
    unsigned int m_nextId;
};
