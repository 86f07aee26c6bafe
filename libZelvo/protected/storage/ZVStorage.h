#pragma once

#include <atomic>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "ZVBitField.h"
#include "ZVPieceSlots.h"
#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVPieceView.h"
#include "ZVResult.h"
#include "ZVStorageListener.h"

class ZVFastResume;
class ZVFileLayout;
class ZVFilePool;
class ZVNetCore;
class ZVPieceChecker;
class ZVRequest;
class ZVSparseBitField;
class ZVStorageManager;
class ZVStorageOp;
class ZVStorageWriteOp;
class ZVStreamEncrypter;
class ZVTorrentHash;

// Keeps the layout file of a transfer; removes it when asked to on the way out.
class ZVFileLayoutStorageHolder : private boost::noncopyable {
public:
    ZVFileLayoutStorageHolder(const boost::filesystem::wpath& path, ZVFileLayout* layout)
        : m_path(path), m_layout(layout), m_delete(false) {}
    ~ZVFileLayoutStorageHolder();

    boost::filesystem::wpath m_path;
    ZVFileLayout* m_layout;
    bool m_delete;
};

// The piece store of one transfer: collects arriving blocks of a piece in
// memory, checks the complete piece, writes it on a disk thread through the
// file pool, records it in the fast-resume file and reports it to the
// transfer. Reads for peers and players come through read ops (loadBlock).
//
// Threads: blocks, write completions, forgetBelow and destroy on the core
// thread; storePiece and loadBlock on disk threads; hasPiece, getHave and
// getUnverifiedBytecount on any thread.
class ZVStorage final : public ZVPieceView, private boost::noncopyable {
public:
    // Throws ZVResultException when the record or the files cannot be opened.
    ZVStorage(ZVNetCore& core, ZVFileLayout& layout, boost::shared_ptr<ZVPieceChecker>& checker,
              ZVStorageManager& manager, const boost::filesystem::wpath& fastResumeDirectory, bool resume,
              bool haveAll, bool* abortCheck, boost::shared_ptr<ZVStorageListener>& listener,
              ZVStreamEncrypter* encrypter, bool filesEncrypted);
    // Cancels its writes, detaches every other disk op from it and removes
    // its posted completions. Core thread.
    ~ZVStorage();

    // A block that is a whole piece not begun yet takes the storage of
    // *owner as the piece buffer instead of copying the bytes, when owner
    // holds exactly them (data is owner->data, length owner->length); owner
    // is then left empty. Otherwise the bytes are copied and owner is
    // untouched.
    // A block whose bytes are already at their place in the piece buffer
    // (a blockPlace given out for it) is not copied.
    ZVResult onBlockArrived(const ZVRequest& request, const unsigned char* data, unsigned int length,
                            unsigned int* newBytes, ZVBuf* owner = nullptr);
    // Where the bytes of a block expected next belong, so that a connection
    // can receive them there: the piece buffer (made now if the piece has
    // none) with the block at *offset. Empty when the block cannot go there:
    // the piece is had or being written, the block does not fit the piece,
    // or some of its bytes have arrived. The bytes still reach the storage
    // through onBlockArrived; until then they may change under the holder's
    // hands. So when bytes arrive where a place is still out (the block was
    // asked of two connections, one still mid-block, or the connection went)
    // or the piece completes with places out, the piece moves to a copy no
    // holder can reach, and what comes later through the old places is
    // copied in like any block. Core thread.
    boost::shared_ptr<ZVBuf> blockPlace(const ZVRequest& request, unsigned int length, uint32_t* offset);
    // verify: the piece is checked first and, when it fails, not written
    // (ZV_ERR_PIECE_HASH).
    ZVResult storePiece(unsigned int piece, const ZVByteRange& data, bool wireForm, bool verify = false);
    ZVResult loadBlock(unsigned int piece, unsigned int begin, unsigned int length, boost::shared_ptr<ZVBuf>* out,
                       bool wireForm, ZVStreamEncrypter* encrypter);
    void forwardOnWriteCompleted(const boost::shared_ptr<ZVStorageWriteOp>& op, ZVResult result);
    void onWriteCompleted(const boost::shared_ptr<ZVStorageWriteOp>& op, ZVResult result);
    ZVResult checkPiece(unsigned int piece, char* data);

    // The files were found without a usable record: what they hold is known
    // only once startCheck has read and hashed their pieces.
    bool checkNeeded() const { return m_checkNeeded; }
    // Core thread. Reads and hashes the pieces on the disk threads, several
    // runs at once, and records each piece that matches; the verdicts are
    // taken in piece order. `done` hears on this core ZV_OK once every piece
    // had its turn (one that is short or does not match is simply not
    // there), ZV_ERR_ABORTED when the abort flag given to the constructor
    // was set, or the code of the first piece whose read or record failed.
    // `progress` hears the pieces taken so far while runs remain. Neither is
    // called once the check is abandoned or the storage destroyed.
    typedef boost::function<void(ZVResult)> CheckDone;
    typedef boost::function<void(unsigned int)> CheckProgress;
    void startCheck(const CheckDone& done, const CheckProgress& progress = CheckProgress());
    bool checking() const { return m_checkRunning; }
    // Core thread: stops a check that has not ended. The record is new and
    // says nothing of what was not checked yet, so it goes with the storage
    // and the next start checks again.
    void abandonCheck();
    // A run is at most CHECK_RUN_BYTES (but always one piece), so a small
    // transfer is one wake-up of a disk thread; CHECK_RUNS_IN_FLIGHT keep
    // every disk thread busy on a large one.
    static const unsigned long long CHECK_RUN_BYTES = 1024 * 1024;
    static const unsigned int CHECK_RUNS_IN_FLIGHT = 6;
    // Disk thread (ZVStorageCheckOp): one verdict per piece first..last.
    void checkRun(unsigned int first, unsigned int last, std::vector<ZVResult>* verdicts);

    // The piece is complete and being checked or written: its blocks are
    // no longer taken. Core thread.
    bool isWriting(unsigned int piece) const { return m_writing.count(piece) != 0; }
    bool hasPiece(unsigned int piece) override;
    // A copy of the verified pieces, taken under the lock that the disk
    // threads set bits under.
    ZVBitField getHave() override;
    unsigned int getPieceLen(unsigned int piece) override;
    unsigned int getNumPieces() override;
    // The layout the storage was built on; it outlives the storage.
    ZVFileLayout& getLayout() const { return m_layout; }
    unsigned long long getTotalSize() override;
    unsigned long long getAmountLeft();
    unsigned long long getAmountHave() override;
    unsigned long long getUnverifiedBytecount();
    void closeIdleFiles();
    void forgetBelow(unsigned int piece);
    // The files of the pieces below `piece` are gone from the stream (live
    // pieces are files of their own, numbered as the pieces): the pool lets
    // go of what it kept open or at hand for them.
    void forgetFilesBelow(unsigned int piece);
    // The per-piece slots the storage and its pool hold (a live stream's
    // cover its window, not every piece it ever had).
    std::size_t heldPieceSlots();
    void destroy(bool deleteFastResume, bool deleteFiles);

    // Whether a piece's bytes are flushed to the device before its record bit
    // is written (on by default; off trades crash safety for speed).
    void setDurableWrites(bool on) { m_durableWrites = on; }
    // Durable writes flush in rounds: one flush covers every piece written
    // since the last and is due SYNC_INTERVAL_MS after the first of them, or
    // as soon as SYNC_BYTES wait. A piece is recorded and reported only after
    // the round that covers it. Core thread, before the first block.
    static const unsigned int SYNC_INTERVAL_MS = 250;
    static const unsigned long long SYNC_BYTES = 64ull * 1024 * 1024;
    void setSyncLimits(unsigned int intervalMs, unsigned long long bytes)
    {
        m_syncIntervalMs = intervalMs;
        m_syncBytes = bytes;
    }
    // Verified pieces whose writes are queued or running hold their buffers
    // until the write ends; a peer faster than the disk would grow them
    // without bound. Past MAX_WRITE_BACKLOG the downloads ask for no more
    // blocks (writeBacklogFull) until the listener hears
    // onWriteBacklogDrained. Core thread.
    static const unsigned long long MAX_WRITE_BACKLOG = 16ull * 1024 * 1024;
    void setWriteBacklogLimit(unsigned long long bytes) { m_writeBacklogLimit = bytes; }
    bool writeBacklogFull() const { return m_writeBacklogBytes >= m_writeBacklogLimit; }
    // Whether the downloads should ask for no blocks now: this storage's
    // backlog is full, or the sum of every storage's at the manager is
    // (ZVStorageManager::SHARED_WRITE_BACKLOG). When so, the listener hears
    // onWriteBacklogDrained once they may ask again. Core thread.
    bool requestsHeld();
    // The manager's sum has fallen: any thread; the listener hears of it on
    // this storage's core.
    void sharedBacklogDrained();
    unsigned long long getWriteBacklogBytes() const { return m_writeBacklogBytes; }
    // The pieces this transfer's downloads are asking blocks of, counted at
    // the manager across transfers (ZVStorageManager::SHARED_PIECES_IN_FLIGHT):
    // whether pieces of `bytes` more may begin now; when not, the listener
    // hears onRoomForPieces once they may. Core thread.
    bool mayBeginPieces(unsigned long long bytes);
    void piecesInFlight(long long bytes);
    unsigned long long getPiecesInFlightBytes() const { return m_flightBytes; }
    // There is room again: any thread; the listener hears of it on this
    // storage's core.
    void sharedRoomForPieces();
    // The most the backlog has held (tests).
    unsigned long long getPeakWriteBacklogBytes() const { return m_peakWriteBacklogBytes; }
    // Each wake-up of a disk thread costs the core thread more than the
    // write of a small piece, so verified pieces go to the disk threads
    // together, one task in order: once WRITE_BATCH_BYTES wait, after
    // WRITE_BATCH_WAIT_MS, or at once when the backlog is full or no other
    // piece could join them (the last ones). Core thread, before the first
    // block.
    static const unsigned long long WRITE_BATCH_BYTES = 1024 * 1024;
    static const unsigned int WRITE_BATCH_WAIT_MS = 5;
    void setWriteBatchBytes(unsigned long long bytes) { m_writeBatchBytes = bytes; }
    // Write tasks handed to the disk threads so far, and pieces held for one
    // now (tests; core thread).
    unsigned int getWriteTasks() const { return m_writeTasks; }
    size_t getHeldWrites() const { return m_heldWrites.size(); }
    // Flush rounds run so far (any thread), and pieces written but waiting
    // for one (core thread).
    unsigned int getSyncRounds() const { return m_syncRounds; }
    size_t getUnsyncedPieces() const { return m_unsynced.size(); }
    // Disk thread: one flush over the pieces' files, then records each piece;
    // `results` gets one result per piece.
    void syncPieces(const std::vector<unsigned int>& pieces, std::vector<ZVResult>* results);
    // Tests: runs on the disk thread between a round's flushes and its
    // records. Before the first block.
    void setSyncHook(const boost::function<void()>& hook) { m_syncHook = hook; }
    void onSyncCompleted(const std::vector<unsigned int>& pieces, const std::vector<ZVResult>& results);

    // (bit file, layout file)
    static std::pair<boost::filesystem::wpath, boost::filesystem::wpath> createFastResumeFileName(
        const ZVTorrentHash& hash, const boost::filesystem::wpath& destinationDirectory,
        const boost::filesystem::wpath& fastResumeDirectory);

private:
    // Reads piece into buf and hashes it: ZV_OK, ZV_ERR_PIECE_HASH, or the
    // read's failure. Under m_ioLock.
    ZVResult readAndCheck(unsigned int piece, ZVBuf& buf);
    void dispatchCheckRuns();
    void onCheckRunDone(unsigned int round, unsigned int first, const std::vector<ZVResult>& verdicts);
    void endCheck(ZVResult result);
    void stopCheck();
    void growTo(unsigned int pieces);
    void dropPiece(unsigned int piece);
    // Pool, record and layout file learn of a piece whose bytes are safe.
    // Under m_ioLock (shared) and m_recordLock.
    ZVResult recordPiece(unsigned int piece);
    // Core thread: every piece not recorded yet is written and waits for a
    // flush, so no later write can join a round any more.
    bool onlyFlushesLeft() const;
    void writeEnded(unsigned long long bytes);
    void onSharedBacklogDrained();
    void onSharedRoomForPieces();
    void holdWrite(const boost::shared_ptr<ZVStorageOp>& op, unsigned int bytes);
    void dispatchHeldWrites();
    void startSync();
    void onSyncTimer();
    void flushUnsynced();

    ZVNetCore& m_core;
    ZVFileLayout& m_layout;
    boost::shared_ptr<ZVPieceChecker> m_checker;
    ZVStorageManager& m_manager;
    // Guarded by m_rangesLock, which getUnverifiedBytecount takes from other
    // threads. Both hold a live stream's pieces from its low index on.
    ZVPieceSlots<boost::shared_ptr<ZVSparseBitField> > m_partialRanges;
    // Core thread only.
    ZVPieceSlots<boost::shared_ptr<ZVBuf> > m_pieceBuffers;
    boost::shared_ptr<ZVFilePool> m_filePool;
    // The pool's count of bytes left, kept there from the first
    // getAmountLeft on (m_leftReported), so that readers need no lock.
    boost::shared_ptr<std::atomic<unsigned long long> > m_left{
        new std::atomic<unsigned long long>(~0ULL)};
    std::atomic<bool> m_leftReported{false};
    boost::shared_ptr<ZVFastResume> m_fastResume;
    // Set by the constructor; then used under m_ioLock and reset under it
    // held exclusively.
    boost::shared_ptr<ZVFileLayoutStorageHolder> m_layoutHolder;
    // Keeps the pool and the record: shared across every disk read, write and
    // flush of the transfer, so that a flush round never holds up the writes
    // and reads beside it (nor they each other); exclusive where they go.
    boost::shared_mutex m_ioLock;
    // One piece at a time is recorded (pool, record bits, layout file).
    boost::mutex m_recordLock;
    boost::shared_ptr<ZVStorageListener> m_listener;
    // Core thread only: pieces whose write is queued or running.
    std::set<unsigned int> m_writing;
    // Places given out per piece whose blocks have not come back through
    // them, as (begin, length) in the piece buffer (abandoned ones stay
    // until the piece's buffer goes).
    std::map<unsigned int, std::vector<std::pair<uint32_t, uint32_t> > > m_openPlaces;
    // Guards the record's bits: short holds only, so the core thread's
    // presence tests never wait for a piece write.
    mutable boost::mutex m_haveLock;
    boost::mutex m_rangesLock;
    bool m_durableWrites;
    // Core thread only: written pieces that wait for a flush, their bytes,
    // whether a flush op runs and whether the interval timer is set.
    std::vector<unsigned int> m_unsynced;
    unsigned long long m_unsyncedBytes = 0;
    bool m_syncRunning = false;
    bool m_syncTimerSet = false;
    unsigned int m_syncIntervalMs = SYNC_INTERVAL_MS;
    unsigned long long m_syncBytes = SYNC_BYTES;
    std::atomic<unsigned int> m_syncRounds{0};
    boost::function<void()> m_syncHook;
    // Core thread only: bytes of pieces in m_writing whose write has not
    // ended, and whether the downloads were told the backlog is full.
    unsigned long long m_writeBacklogBytes = 0;
    unsigned long long m_peakWriteBacklogBytes = 0;
    unsigned long long m_writeBacklogLimit = MAX_WRITE_BACKLOG;
    bool m_writeBacklogHeld = false;
    bool m_sharedBacklogHeld = false;
    // Core thread only: bytes of this storage's pieces counted as being
    // fetched at the manager.
    unsigned long long m_flightBytes = 0;
    // Core thread only: verified pieces' writes waiting for their task.
    std::vector<boost::shared_ptr<ZVStorageOp> > m_heldWrites;
    unsigned long long m_heldWriteBytes = 0;
    unsigned long long m_writeBatchBytes = WRITE_BATCH_BYTES;
    bool m_writeBatchTimerSet = false;
    unsigned int m_writeTasks = 0;
    // The check of files found without a record. Core thread, except
    // m_checkStopped, which the disk threads poll between pieces.
    bool* m_abortCheck;
    bool m_checkNeeded = false;
    bool m_checkRunning = false;
    std::atomic<bool> m_checkStopped{false};
    // Counts the checks begun: a late run of an earlier one is ignored.
    unsigned int m_checkRound = 0;
    unsigned int m_checkNext = 0;
    unsigned int m_checkTaken = 0;
    unsigned int m_checkRunsOut = 0;
    unsigned int m_checkFound = 0;
    std::map<unsigned int, ZVResult> m_checkVerdicts;
    CheckDone m_checkDone;
    CheckProgress m_checkProgress;
};
