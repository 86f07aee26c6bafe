#pragma once

// The facade's transfer records and their binding to the engine. Records
// are owned here by torrent number; the engine index and the hash index
// point at the same records. Every call is made on the main thread.

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVPeerRates.h"
#include "ZVResult.h"
#include "ZVTorrentHash.h"
#include "ZVTransferFigures.h"
#include "ZVTransferSnapshot.h"

class ZVBuf;
class ZVCi;
class ZVCiDestroys;
class ZVCiReports;
class ZVTorrentStatus;

// The first bytes of an info hash are as random as any.
struct ZVTorrentHashHasher {
    size_t operator()(const ZVTorrentHash& h) const
    {
        size_t v;
        std::memcpy(&v, h.data(), sizeof v);
        return v;
    }
};

class ZVCiTransfers : private boost::noncopyable {
public:
    typedef std::unordered_map<uint32_t, boost::shared_ptr<ZVTorrentStatus> > Records;
    typedef std::unordered_map<uint32_t, ZVTorrentStatus*> InEngine;

    explicit ZVCiTransfers(ZVCi& ci);
    ~ZVCiTransfers();

    // The completion and cancel reports, in the order they were made.
    ZVCiReports& reports() { return *m_reports; }
    // The destroys of engine transfers still on their way.
    ZVCiDestroys& destroys() { return *m_destroys; }

    // The table.
    uint32_t nextTorrentNo() { return m_nextTorrentNumber++; }
    void add(const boost::shared_ptr<ZVTorrentStatus>& record);
    // Every pump turn asks: inline.
    boost::shared_ptr<ZVTorrentStatus> get(uint32_t torrent) const
    {
        const auto it = m_torrents.find(torrent);
        return it == m_torrents.end() ? boost::shared_ptr<ZVTorrentStatus>() : it->second;
    }
    // Borrowed (null when unknown).
    ZVTorrentStatus* find(uint32_t torrent) const
    {
        const auto it = m_torrents.find(torrent);
        return it == m_torrents.end() ? nullptr : it->second.get();
    }
    void remove(ZVTorrentStatus* record);
    void clear();
    const Records& records() const { return m_torrents; }
    size_t size() const { return m_torrents.size(); }
    ZVTorrentStatus* byCoreId(uint32_t coreId) const;
    void addByCoreId(ZVTorrentStatus* record);
    void removeByCoreId(ZVTorrentStatus* record);
    const InEngine& inEngine() const { return m_byCoreId; }
    // The first record (by torrent number) with the hash, skipping skip.
    ZVTorrentStatus* byHash(const ZVTorrentHash& hash, const ZVTorrentStatus* skip) const;
    uint32_t findActiveDuplicateNo(const ZVTorrentStatus* reference) const;
    // A record in the table took a new info hash.
    void onHashChanged(ZVTorrentStatus& record, const ZVTorrentHash& oldHash);
    void count(unsigned int* all, unsigned int* notSuspended, unsigned int* completed,
               unsigned int* completedNotSuspended) const;

    // Who asked for a creation: what a failure does beyond marking the
    // record failed depends on it.
    enum class Creator { Receive, Resume, BitTorrent };
    // The engine binding: a record created in the engine, set up and started
    // in one call; put to sleep; taken out of it with its counters. The
    // engine names the transfer at once and makes it on its own thread, so
    // a creation may still fail after this returned ZV_OK: creationFailed
    // then does what a failure returned here does.
    ZVResult createInEngine(ZVTorrentStatus* record, bool asleep, bool requestSeeds, bool startFlag,
                            Creator by = Creator::Receive);
    // The record takes the engine id of a creation just asked for.
    void bindCreated(ZVTorrentStatus* record, uint32_t coreId, Creator by);
    // The engine could not make the transfer of coreId after all.
    void creationFailed(uint32_t coreId, ZVResult result);
    // A creation refused: the record fails, and the user is told as its
    // creator wants.
    void failCreation(ZVTorrentStatus* record, ZVResult result, Creator by);
    void pauseInCore(ZVTorrentStatus* record, bool report);
    // Lets go of the engine transfer at once; its counters and peer log
    // reach the record when the engine has destroyed it (destroys()).
    void cancelInCore(ZVTorrentStatus* record);

    // The engine reported a transfer's progress (per mille, 1..1000): the
    // next tick's snapshot carries it to the application, once however many
    // reports came.
    void noteProgress(uint32_t torrent, bool download, uint32_t perMille);
    // The snapshots of the transfers whose time remaining or rates changed
    // or whose progress was reported since the last call, and a "gone" one
    // for each that left the table.
    ZVTransferSnapshots changedSnapshots();

    // The engine's connection figures of the transfers in it (peer rates,
    // whether one is streamed), asked for once a tick without waiting: the
    // answer comes from the engine's thread into a copy the main thread
    // reads. A transfer whose figures have not come yet has none (no peer
    // rates, not streamed): nothing here waits on the engine's thread.
    void requestFigures();
    ZVPeerRates peerRates(uint32_t coreId);
    bool beingStreamed(uint32_t coreId);

private:
    // The engine's thread writes, the main thread reads, each under the
    // lock; the answer holds it, so it may come after the table is gone.
    struct Figures {
        std::mutex mutex;
        std::unordered_map<uint32_t, ZVTransferFigures> byCoreId;
    };
    bool cachedFigures(uint32_t coreId, ZVTransferFigures* out) const;

    // What a record was before a creation that may still fail, to go back to.
    struct Creation {
        Creator by;
        bool seedsRequested;
        bool ranNoP2P;
        bool startedOnce;
        bool pausedInEngine;
    };

    void indexHash(ZVTorrentStatus* record);
    void unindexHash(ZVTorrentStatus* record, const ZVTorrentHash& hash);

    ZVCi& m_ci;
    Records m_torrents;
    InEngine m_byCoreId;
    // The records' creations, by engine id, for as long as the id is bound.
    std::unordered_map<uint32_t, Creation> m_creating;
    // What the last tick told the application, by torrent number (without
    // the progress, which is told once).
    std::unordered_map<uint32_t, ZVTransferSnapshot> m_sentSnapshots;
    // The progress reported since the last tick, by torrent number; only the
    // progress fields are set.
    std::unordered_map<uint32_t, ZVTransferSnapshot> m_progress;
    // Records by info hash, each list in table order (by torrent number).
    std::unordered_map<ZVTorrentHash, std::vector<ZVTorrentStatus*>, ZVTorrentHashHasher> m_byHash;
    uint32_t m_nextTorrentNumber = 1;
    std::shared_ptr<Figures> m_figures;
    std::unique_ptr<ZVCiReports> m_reports;
    std::unique_ptr<ZVCiDestroys> m_destroys;
};
