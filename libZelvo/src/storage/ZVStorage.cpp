#include "ZVStorage.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <utility>

#include <openssl/sha.h>

#include <boost/bind/bind.hpp>
#include <boost/filesystem/operations.hpp>

#include "ZVBlock.h"
#include "ZVBufPool.h"
#include "ZVFastResume.h"
#include "ZVFileLayout.h"
#include "ZVFileNameGenerator.h"
#include "ZVFilePool.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVPieceChecker.h"
#include "ZVRequest.h"
#include "ZVResultException.h"
#include "ZVSparseBitField.h"
#include "ZVStorageCheckOp.h"
#include "ZVStorageManager.h"
#include "ZVStorageSyncOp.h"
#include "ZVStorageWriteOp.h"
#include "ZVTorrentHash.h"
#include "ZVUtil.h"

namespace fs = boost::filesystem;

ZVFileLayoutStorageHolder::~ZVFileLayoutStorageHolder()
{
    if (m_delete) {
        boost::system::error_code ec;
        fs::remove(m_path, ec);
    }
}

std::pair<fs::wpath, fs::wpath> ZVStorage::createFastResumeFileName(const ZVTorrentHash& hash,
                                                                   const fs::wpath& destinationDirectory,
                                                                   const fs::wpath& fastResumeDirectory)
{
    std::string bytes = ZVUtil_wstrToUTF8(destinationDirectory.wstring());
    bytes.append(reinterpret_cast<const char*>(hash.data()), ZVTorrentHash::SIZE);
    std::vector<char> digest(SHA_DIGEST_LENGTH);
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
    // Both in one folder: its levels are made once.
    const fs::wpath bits = ZVFileNameGenerator_makeFileName(fastResumeDirectory, digest, ".dat");
    fs::wpath layout = bits;
    layout.replace_extension(".lyt");
    return std::make_pair(bits, layout);
}

ZVStorage::ZVStorage(ZVNetCore& core, ZVFileLayout& layout, boost::shared_ptr<ZVPieceChecker>& checker,
                     ZVStorageManager& manager, const fs::wpath& fastResumeDirectory, bool resume, bool haveAll,
                     bool* abortCheck, boost::shared_ptr<ZVStorageListener>& listener,
                     ZVStreamEncrypter* encrypter, bool filesEncrypted)
    : m_core(core),
      m_layout(layout),
      m_checker(checker),
      m_manager(manager),
      m_listener(listener),
      m_durableWrites(true),
      m_abortCheck(abortCheck)
{
    const unsigned int pieces = layout.highIndex() + 1;
    m_partialRanges.resize(pieces);
    m_pieceBuffers.resize(pieces);
    bool created = false;
    try {
        const std::pair<fs::wpath, fs::wpath> names =
            createFastResumeFileName(layout.getHash(), layout.destDir(), fastResumeDirectory);
        m_layoutHolder.reset(new ZVFileLayoutStorageHolder(names.second, &layout));
        m_fastResume.reset(new ZVFastResume(names.first, pieces, false, &created));
        if (haveAll)
            m_fastResume->gotAll();
        ZVFilePoolCreateResult createResult = ZV_POOL_FILES_EXISTED;
        m_filePool.reset(new ZVFilePool(layout, resume, m_fastResume->bits(), created, encrypter, filesEncrypted,
                                        &createResult));
        if (createResult != ZV_POOL_FILES_EXISTED && !created) {
            // Some data file is new: a record from before cannot describe it
            // (one made just now is new and empty already).
            m_fastResume.reset();
            m_fastResume.reset(new ZVFastResume(names.first, pieces, true, &created));
            if (haveAll)
                m_fastResume->gotAll();
            m_filePool->setHave(m_fastResume->bits());
        }
        if (createResult != ZV_POOL_FILES_CREATED && created && !haveAll && resume) {
            // Data from an earlier run without a usable record: what is there
            // is found piece by piece on the disk threads (startCheck), so a
            // user with many or large files never holds up the core thread.
            // A live stream's old pieces are of no use: it starts afresh.
            if (layout.openEnded())
                ZVUtil_DeleteWholeDamnDirTree(m_layout.destDir());
            else
                m_checkNeeded = true;
        }
    } catch (...) {
        if (created && m_fastResume)
            m_fastResume->setDeleteFlag();
        m_filePool.reset();
        m_fastResume.reset();
        throw;
    }
}

ZVStorage::~ZVStorage()
{
    // A run of the check inside its piece stops at the next one; the kill
    // below waits for it and drops the runs still queued. A record the
    // check did not finish goes with the storage.
    abandonCheck();
    // Held writes go to the disk threads like queued ones, which the kill
    // below stops or waits for; held back they would stay in the table.
    dispatchHeldWrites();
    flushUnsynced();
    m_manager.kill(this);
    m_manager.storageGone(this);
    // No write of this storage ends any more: what it still counted leaves
    // the manager's sum, or the other transfers would wait for it for ever.
    m_manager.leaveWriteBacklog(this, m_writeBacklogBytes);
    m_manager.leavePiecesInFlight(this, m_flightBytes);
    m_core.unschedule(this, false);
}

ZVResult ZVStorage::checkPiece(unsigned int piece, char* data)
{
    return m_checker->checkPiece(piece, data, m_layout.pieceLen(piece));
}

ZVResult ZVStorage::readAndCheck(unsigned int piece, ZVBuf& buf)
{
    const unsigned int len = m_layout.pieceLen(piece);
    // A file shorter than its pieces reads short without an error: the rest
    // must be nothing, not what the buffer held before.
    std::memset(buf.data, 0, len);
    const ZVResult r = m_filePool->read(m_layout.pieceOffset(piece), buf.data, len, true, nullptr);
    if (r != ZV_OK)
        return r;
    return checkPiece(piece, buf.data) == ZV_OK ? ZV_OK : ZV_ERR_PIECE_HASH;
}

void ZVStorage::startCheck(const CheckDone& done, const CheckProgress& progress)
{
    m_checkDone = done;
    m_checkProgress = progress;
    m_checkRunning = true;
    m_checkStopped = false;
    ++m_checkRound;
    m_checkNext = 0;
    m_checkTaken = 0;
    m_checkRunsOut = 0;
    m_checkFound = 0;
    m_checkVerdicts.clear();
    if (getNumPieces() == 0) {
        // Nothing to read: the owner still hears of it after this call.
        const unsigned int round = m_checkRound;
        m_core.sched(
            [this, round] {
                if (m_checkRunning && round == m_checkRound)
                    endCheck(ZV_OK);
            },
            0, this);
        return;
    }
    dispatchCheckRuns();
}

void ZVStorage::dispatchCheckRuns()
{
    const unsigned int pieces = getNumPieces();
    const unsigned int round = m_checkRound;
    while (m_checkRunsOut < CHECK_RUNS_IN_FLIGHT && m_checkNext < pieces) {
        const unsigned int first = m_checkNext;
        unsigned int last = first;
        unsigned long long bytes = m_layout.pieceLen(first);
        while (last + 1 < pieces && bytes + m_layout.pieceLen(last + 1) <= CHECK_RUN_BYTES)
            bytes += m_layout.pieceLen(++last);
        m_checkNext = last + 1;
        ++m_checkRunsOut;
        boost::shared_ptr<ZVStorageOp> op(new ZVStorageCheckOp(
            m_manager, *this, first, last, this,
            [this, round](unsigned int from, const std::vector<ZVResult>& verdicts) {
                // Disk thread: the storage is touched only on its core.
                m_core.sched([this, round, from, verdicts] { onCheckRunDone(round, from, verdicts); }, 0, this);
            }));
        m_manager.Dispatch(op);
    }
}

void ZVStorage::checkRun(unsigned int first, unsigned int last, std::vector<ZVResult>* verdicts)
{
    verdicts->assign(static_cast<size_t>(last - first) + 1, ZV_ERR_ABORTED);
    boost::shared_lock<boost::shared_mutex> lock(m_ioLock);
    if (!m_filePool || !m_fastResume)
        return;  // destroyed while the run was queued
    for (unsigned int i = first;; ++i) {
        if (m_checkStopped)
            return;
        ZVLOG_OBJ_DEBUG(this, "checking piece %u/%i", i, (int)m_layout.highIndex());
        const boost::shared_ptr<ZVBuf> buf = ZVBufPool::get(m_layout.pieceLen(i));
        ZVResult r = readAndCheck(i, *buf);
        if (r == ZV_OK) {
            boost::mutex::scoped_lock record(m_recordLock);
            r = recordPiece(i);
        }
        (*verdicts)[i - first] = r;
        if (i == last)
            break;
    }
}

void ZVStorage::onCheckRunDone(unsigned int round, unsigned int first, const std::vector<ZVResult>& verdicts)
{
    if (round != m_checkRound || !m_checkRunning)
        return;  // a run of a check that ended
    --m_checkRunsOut;
    for (size_t i = 0; i < verdicts.size(); ++i)
        m_checkVerdicts[first + static_cast<unsigned int>(i)] = verdicts[i];
    // Taken in piece order, as a check piece after piece would: the first
    // piece whose read fails decides, whatever later pieces found.
    std::map<unsigned int, ZVResult>::iterator it = m_checkVerdicts.begin();
    while (it != m_checkVerdicts.end() && it->first == m_checkTaken) {
        const ZVResult r = it->second;
        if (r == ZV_OK) {
            ++m_checkFound;
        } else if (r != ZV_ERR_PIECE_HASH) {
            ZVLOG_OBJ_WARN(this, "checking piece %u failed with code %d", m_checkTaken, (int)r);
            endCheck(r);
            return;
        }
        ++m_checkTaken;
        it = m_checkVerdicts.erase(it);
    }
    if (m_abortCheck != nullptr && *m_abortCheck) {
        ZVLOG_OBJ_DEBUG(this, "check aborted");
        endCheck(ZV_ERR_ABORTED);
        return;
    }
    if (m_checkTaken >= getNumPieces()) {
        endCheck(ZV_OK);
        return;
    }
    dispatchCheckRuns();
    if (m_checkProgress)
        m_checkProgress(m_checkTaken);
}

void ZVStorage::endCheck(ZVResult result)
{
    CheckDone done;
    done.swap(m_checkDone);
    // Runs still queued end without reading.
    stopCheck();
    if (result == ZV_OK) {
        m_checkNeeded = false;
        ZVLOG_OBJ_INFO(this, "%u of %u pieces found on disk", m_checkFound, getNumPieces());
    }
    // Last: the owner may let go of the storage.
    if (done)
        done(result);
}

void ZVStorage::stopCheck()
{
    m_checkStopped = true;
    m_checkRunning = false;
    m_checkDone.clear();
    m_checkProgress.clear();
    m_checkVerdicts.clear();
}

void ZVStorage::abandonCheck()
{
    if (!m_checkNeeded)
        return;
    if (m_checkRunning)
        ZVLOG_OBJ_DEBUG(this, "check aborted");
    stopCheck();
    boost::mutex::scoped_lock haveLock(m_haveLock);
    if (m_fastResume)
        m_fastResume->setDeleteFlag();
}

void ZVStorage::growTo(unsigned int pieces)
{
    if (m_pieceBuffers.size() < pieces)
        m_pieceBuffers.resize(pieces);
    boost::mutex::scoped_lock lock(m_rangesLock);
    if (m_partialRanges.size() < pieces)
        m_partialRanges.resize(pieces);
}

void ZVStorage::dropPiece(unsigned int piece)
{
    // Places in the old buffer stay with their holders; the piece's next
    // buffer has none out.
    m_openPlaces.erase(piece);
    if (m_pieceBuffers.holds(piece))
        m_pieceBuffers[piece].reset();
    boost::mutex::scoped_lock lock(m_rangesLock);
    if (m_partialRanges.holds(piece))
        m_partialRanges[piece].reset();
}

namespace {

bool anyPlaceOver(const std::vector<std::pair<uint32_t, uint32_t> >& places, uint32_t begin, uint32_t length)
{
    for (const std::pair<uint32_t, uint32_t>& pl : places)
        if (pl.first < begin + length && begin < pl.first + pl.second)
            return true;
    return false;
}

}  // namespace

ZVResult ZVStorage::onBlockArrived(const ZVRequest& request, const unsigned char* data, unsigned int length,
                                   unsigned int* newBytes, ZVBuf* owner)
{
    const unsigned int p = request.m_piece;
    if (p >= m_pieceBuffers.size()) {
        if (p == 0xFFFFFFFFu)
            return ZV_ERR_BAD_DATA;
        growTo(p + 1);
    }
    if (newBytes != nullptr)
        *newBytes = 0;
    if (hasPiece(p)) {
        ZVLOG_OBJ_DEBUG(this, "I already have block %u", p);
        return ZV_ERR_ALREADY_HAVE_BLOCK;
    }
    const unsigned int pieceLen = m_layout.pieceLen(p);
    if (pieceLen == ZVFileLayout::NOT_FOUND || pieceLen == 0) {
        ZVLOG_OBJ_WARN(this, "block for piece %u of unknown length", p);
        return ZV_ERR_BAD_DATA;
    }
    const ZVBlock block = request.blockAtSize(pieceLen);
    if (block.m_length != length || static_cast<unsigned long long>(block.m_begin) + length > pieceLen) {
        ZVLOG_OBJ_WARN(this, "Got %u bytes for %s, expected %u", length, request.log().c_str(),
                       block.m_begin < pieceLen ? std::min(block.m_length, pieceLen - block.m_begin) : 0u);
        return ZV_ERR_BAD_DATA;
    }
    if (m_writing.count(p)) {
        // The verified bytes are being written from the piece buffer on a
        // disk thread: the block must not touch it.
        ZVLOG_OBJ_DEBUG(this, "already writing this piece");
        return ZV_OK;
    }
    unsigned long long before;
    unsigned long long count;
    bool taken = false;
    {
        boost::mutex::scoped_lock lock(m_rangesLock);
        boost::shared_ptr<ZVSparseBitField>& ranges = m_partialRanges[p];
        if (!ranges)
            ranges.reset(new ZVSparseBitField());
        before = ranges->m_count;
        // A buffer made for a place is kept: its block may be in it already.
        if (!m_pieceBuffers[p] || (before == 0 && m_openPlaces.count(p) == 0)) {
            // A whole piece in a buffer of its own needs neither a fresh
            // piece buffer nor a copy.
            taken = owner != nullptr && block.m_begin == 0 && length == pieceLen &&
                    reinterpret_cast<const unsigned char*>(owner->data) == data && owner->length == length;
            if (taken) {
                m_pieceBuffers[p].reset(new ZVBuf());
                ZVBuf& piece = *m_pieceBuffers[p];
                piece.storage.swap(owner->storage);
                std::swap(piece.capacity, owner->capacity);
                std::swap(piece.data, owner->data);
                std::swap(piece.length, owner->length);
            } else {
                // From the pool: a fresh megabyte per piece makes the
                // allocator give its pages back and fault them in again.
                m_pieceBuffers[p] = ZVBufPool::get(pieceLen);
            }
        }
        ranges->setRange(block.m_begin, length);
        count = ranges->m_count;
    }
    if (newBytes != nullptr)
        *newBytes = static_cast<unsigned int>(count - before);
    ZVLOG_OBJ_DEBUG(this, "got %f percent of piece %i", 100.0 * static_cast<double>(count) / pieceLen, (int)p);
    unsigned char* const place = reinterpret_cast<unsigned char*>(m_pieceBuffers[p]->data) + block.m_begin;
    auto open = m_openPlaces.find(p);
    if (data == place && !taken) {
        // Received straight into the buffer through a place: no copy.
        if (open != m_openPlaces.end()) {
            std::vector<std::pair<uint32_t, uint32_t> >& out = open->second;
            const auto mine = std::find(out.begin(), out.end(), std::make_pair(block.m_begin, length));
            if (mine != out.end())
                out.erase(mine);
            if (out.empty()) {
                m_openPlaces.erase(open);
                open = m_openPlaces.end();
            }
        }
    } else if (length > 0 && !taken) {
        std::memcpy(place, data, length);
    }
    if (open != m_openPlaces.end() &&
        (count == pieceLen || anyPlaceOver(open->second, block.m_begin, length))) {
        // Another connection may still be writing into its place over these
        // bytes (a block asked of two, one of them mid-block) or anywhere in
        // a complete piece: the piece goes on in a copy no connection can
        // reach, and the places in the old buffer come back as ordinary
        // blocks.
        boost::shared_ptr<ZVBuf> copy = ZVBufPool::get(pieceLen);
        std::memcpy(copy->data, m_pieceBuffers[p]->data, pieceLen);
        m_pieceBuffers[p] = copy;
        m_openPlaces.erase(open);
    }
    if (count == pieceLen) {
        // The check runs on the disk thread that writes the piece, just
        // before the write: the core thread never hashes. Until the verdict
        // comes back the piece is in m_writing, so no block touches its
        // buffer; a failed check comes back as ZV_ERR_PIECE_HASH through
        // the listener, with nothing written.
        m_writing.insert(p);
        m_writeBacklogBytes += pieceLen;
        m_manager.writeQueued(pieceLen);
        m_peakWriteBacklogBytes = std::max(m_peakWriteBacklogBytes, m_writeBacklogBytes);
        requestsHeld();
        ZVLOG_OBJ_DEBUG(this, "writing piece %i to disk", (int)p);
        boost::shared_ptr<ZVStorageWriteOp> write(new ZVStorageWriteOp(
            m_manager, *this, p, ZVByteRange(*m_pieceBuffers[p]), this,
            boost::bind(&ZVStorage::forwardOnWriteCompleted, this, boost::placeholders::_1, boost::placeholders::_2),
            false));
        write->m_verify = true;
        holdWrite(write, pieceLen);
    }
    return ZV_OK;
}

namespace {

bool anyOf(const ZVSparseBitField& ranges, unsigned long long begin, unsigned long long length)
{
    auto next = ranges.m_ranges.upper_bound(begin);
    if (next != ranges.m_ranges.end() && next->first < begin + length)
        return true;
    if (next == ranges.m_ranges.begin())
        return false;
    --next;
    return next->first + next->second > begin;
}

}  // namespace

boost::shared_ptr<ZVBuf> ZVStorage::blockPlace(const ZVRequest& request, unsigned int length, uint32_t* offset)
{
    const unsigned int p = request.m_piece;
    if (p >= m_pieceBuffers.size() || length == 0 || m_writing.count(p) || hasPiece(p))
        return boost::shared_ptr<ZVBuf>();
    const unsigned int pieceLen = m_layout.pieceLen(p);
    if (pieceLen == ZVFileLayout::NOT_FOUND || pieceLen == 0)
        return boost::shared_ptr<ZVBuf>();
    const ZVBlock block = request.blockAtSize(pieceLen);
    if (block.m_length != length || static_cast<unsigned long long>(block.m_begin) + length > pieceLen)
        return boost::shared_ptr<ZVBuf>();
    {
        boost::mutex::scoped_lock lock(m_rangesLock);
        const boost::shared_ptr<ZVSparseBitField>& ranges = m_partialRanges[p];
        if (ranges && anyOf(*ranges, block.m_begin, length))
            return boost::shared_ptr<ZVBuf>();
    }
    if (!m_pieceBuffers[p])
        m_pieceBuffers[p] = ZVBufPool::get(pieceLen);
    m_openPlaces[p].emplace_back(block.m_begin, length);
    *offset = block.m_begin;
    return m_pieceBuffers[p];
}

void ZVStorage::holdWrite(const boost::shared_ptr<ZVStorageOp>& op, unsigned int bytes)
{
    // In the table at once, so that kill and storageGone reach it while it
    // waits for the others of its task.
    m_manager.hold(op);
    m_heldWrites.push_back(op);
    m_heldWriteBytes += bytes;
    // A full backlog stops the downloads, and the last pieces have no others
    // to wait for: neither waits for the timer.
    if (m_heldWriteBytes >= m_writeBatchBytes || writeBacklogFull() || onlyFlushesLeft()) {
        dispatchHeldWrites();
    } else if (!m_writeBatchTimerSet) {
        m_writeBatchTimerSet = true;
        m_core.sched(
            [this] {
                m_writeBatchTimerSet = false;
                dispatchHeldWrites();
            },
            WRITE_BATCH_WAIT_MS, this);
    }
}

void ZVStorage::dispatchHeldWrites()
{
    if (m_heldWrites.empty())
        return;
    std::vector<boost::shared_ptr<ZVStorageOp> > ops;
    ops.swap(m_heldWrites);
    m_heldWriteBytes = 0;
    ++m_writeTasks;
    m_manager.dispatchHeld(ops);
}

ZVResult ZVStorage::storePiece(unsigned int piece, const ZVByteRange& data, bool wireForm, bool verify)
{
    boost::shared_lock<boost::shared_mutex> lock(m_ioLock);
    if (!m_filePool || !m_fastResume)
        return ZV_FAILURE;  // destroyed while the write was queued
    // Under the lock: destroy drops the piece buffers only after it took
    // the lock exclusively, so the bytes hashed here are still there.
    if (verify && m_checker->checkPiece(piece, const_cast<char*>(data.data), data.length) != ZV_OK)
        return ZV_ERR_PIECE_HASH;
    const unsigned long long offset = m_layout.pieceOffset(piece);
    ZVResult r = m_filePool->write(offset, data, wireForm);
    if (r != ZV_OK) {
        ZVLOG_OBJ_DEBUG(this, "ZVFilePool::write failed with code %d", r);
        return r;
    }
    if (m_durableWrites)
        return ZV_OK;  // recorded by the flush round that covers it
    boost::mutex::scoped_lock record(m_recordLock);
    r = recordPiece(piece);
    // The layout file follows every stored piece. It is written here, on the
    // disk thread, so the core thread never waits for the file.
    if (r == ZV_OK && m_layoutHolder)
        m_layout.serialize(m_layoutHolder->m_path);
    return r;
}

ZVResult ZVStorage::recordPiece(unsigned int piece)
{
    ZVResult r = m_filePool->gotPiece(piece);
    if (r != ZV_OK) {
        ZVLOG_OBJ_DEBUG(this, "ZVFilePool::gotPiece failed with code %d", r);
        return r;
    }
    {
        boost::mutex::scoped_lock haveLock(m_haveLock);
        r = m_fastResume->gotPiece(piece);
        if (r != ZV_OK)
            m_fastResume->lostPiece(piece);  // not recorded: not present
    }
    if (r != ZV_OK) {
        ZVLOG_OBJ_DEBUG(this, "ZVFastResume::gotPiece failed with code %d", r);
        m_filePool->lostPiece(piece);
    }
    return r;
}

void ZVStorage::syncPieces(const std::vector<unsigned int>& pieces, std::vector<ZVResult>* results)
{
    boost::shared_lock<boost::shared_mutex> lock(m_ioLock);
    results->assign(pieces.size(), ZV_FAILURE);
    if (!m_filePool || !m_fastResume)
        return;  // destroyed while the flush was queued
    ++m_syncRounds;
    // Every piece was written before the round began, so one flush per file
    // covers them all; a piece is recorded only once its every file is flushed.
    // Writes of later pieces go on during the flushes: the round records
    // none of them.
    std::map<unsigned int, ZVResult> flushed;
    std::vector<std::list<unsigned int> > files(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        files[i] = m_layout.filesInPiece(pieces[i]);
        for (unsigned int f : files[i])
            if (flushed.find(f) == flushed.end())
                flushed.insert(std::make_pair(f, m_filePool->syncFile(f)));
    }
    if (m_syncHook)
        m_syncHook();
    boost::mutex::scoped_lock record(m_recordLock);
    bool recorded = false;
    for (size_t i = 0; i < pieces.size(); ++i) {
        ZVResult r = ZV_OK;
        for (unsigned int f : files[i]) {
            const ZVResult synced = flushed[f];
            if (synced != ZV_OK)
                r = synced;
        }
        if (r == ZV_OK)
            r = recordPiece(pieces[i]);
        else
            ZVLOG_OBJ_DEBUG(this, "flush for piece %u failed with code %d", pieces[i], r);
        recorded = recorded || r == ZV_OK;
        (*results)[i] = r;
    }
    if (recorded && m_layoutHolder)
        m_layout.serialize(m_layoutHolder->m_path);
}

void ZVStorage::flushUnsynced()
{
    // Written pieces still waiting for their round are kept: flushed and
    // recorded now, so the next start need not fetch them again.
    if (m_unsynced.empty())
        return;
    std::vector<ZVResult> ignored;
    syncPieces(m_unsynced, &ignored);
    m_unsynced.clear();
    m_unsyncedBytes = 0;
}

void ZVStorage::startSync()
{
    if (m_syncRunning || m_unsynced.empty())
        return;  // a running round's completion looks again
    m_syncRunning = true;
    std::vector<unsigned int> pieces;
    pieces.swap(m_unsynced);
    m_unsyncedBytes = 0;
    boost::shared_ptr<ZVStorageOp> op(new ZVStorageSyncOp(
        m_manager, *this, pieces, this,
        [this](const std::vector<unsigned int>& done, const std::vector<ZVResult>& results) {
            // Disk thread: the storage is touched only on its core.
            m_core.sched([this, done, results] { onSyncCompleted(done, results); }, 0, this);
        }));
    m_manager.Dispatch(op);
}

void ZVStorage::onSyncTimer()
{
    m_syncTimerSet = false;
    startSync();
}

void ZVStorage::onSyncCompleted(const std::vector<unsigned int>& pieces, const std::vector<ZVResult>& results)
{
    m_syncRunning = false;
    for (size_t i = 0; i < pieces.size(); ++i) {
        m_writing.erase(pieces[i]);
        ZVLOG_OBJ_DEBUG(this, "recorded piece %u, rv %d", pieces[i], results[i]);
        if (m_listener)
            m_listener->onPieceDone(results[i], pieces[i]);
    }
    // Pieces written meanwhile go now when their interval ran out during this
    // round, enough of them wait or nothing is left to join them; otherwise
    // their timer is still set.
    if (!m_unsynced.empty() &&
        (m_unsyncedBytes >= m_syncBytes || !m_syncTimerSet || (m_writeBacklogBytes == 0 && onlyFlushesLeft())))
        startSync();
}

bool ZVStorage::onlyFlushesLeft() const
{
    // Pieces in m_writing are neither recorded nor counted twice: one leaves
    // it when its round has recorded it, or failed.
    unsigned long long recorded = 0;
    {
        boost::mutex::scoped_lock lock(m_haveLock);
        if (!m_fastResume)
            return false;
        recorded = m_fastResume->bits().m_setCount;
    }
    return recorded + m_writing.size() >= static_cast<unsigned long long>(m_layout.highIndex()) + 1;
}

ZVResult ZVStorage::loadBlock(unsigned int piece, unsigned int begin, unsigned int length,
                              boost::shared_ptr<ZVBuf>* out, bool wireForm, ZVStreamEncrypter* encrypter)
{
    boost::shared_lock<boost::shared_mutex> lock(m_ioLock);
    if (!m_filePool)
        return ZV_FAILURE;
    const unsigned long long pieceOffset = m_layout.pieceOffset(piece);
    if (pieceOffset == ZVFileLayout::NO_OFFSET)
        return ZV_FILE_INFO_MISSING;
    // Streams read piece after piece: their buffers are reused, not freed.
    boost::shared_ptr<ZVBuf> buf = ZVBufPool::get(length);
    const ZVResult r = m_filePool->read(pieceOffset + begin, buf->data, length, wireForm, encrypter);
    if (r == ZV_OK)
        *out = buf;
    return r;
}

void ZVStorage::forwardOnWriteCompleted(const boost::shared_ptr<ZVStorageWriteOp>& op, ZVResult result)
{
    // Disk thread: the storage is touched only on its core.
    m_core.sched(boost::bind(&ZVStorage::onWriteCompleted, this, op, result), 0, this);
}

bool ZVStorage::requestsHeld()
{
    if (writeBacklogFull()) {
        m_writeBacklogHeld = true;
        return true;
    }
    if (m_sharedBacklogHeld)
        return true;
    m_sharedBacklogHeld = m_manager.holdUntilDrained(this);
    return m_sharedBacklogHeld;
}

void ZVStorage::sharedBacklogDrained()
{
    // Posted under the manager's lock, which the destructor passes through
    // before it drops what is queued under this tag.
    m_core.sched(boost::bind(&ZVStorage::onSharedBacklogDrained, this), 0, this);
}

void ZVStorage::onSharedBacklogDrained()
{
    m_sharedBacklogHeld = false;
    // A full backlog of its own tells the listener when it drains.
    if (!writeBacklogFull() && m_listener)
        m_listener->onWriteBacklogDrained();
}

bool ZVStorage::mayBeginPieces(unsigned long long bytes)
{
    return m_manager.mayBeginPieces(this, bytes);
}

void ZVStorage::piecesInFlight(long long bytes)
{
    if (bytes < 0 && static_cast<unsigned long long>(-bytes) > m_flightBytes)
        bytes = -static_cast<long long>(m_flightBytes);
    m_flightBytes += bytes;
    m_manager.piecesInFlight(this, bytes);
}

void ZVStorage::sharedRoomForPieces()
{
    // Posted under the manager's lock, like sharedBacklogDrained.
    m_core.sched(boost::bind(&ZVStorage::onSharedRoomForPieces, this), 0, this);
}

void ZVStorage::onSharedRoomForPieces()
{
    if (m_listener)
        m_listener->onRoomForPieces();
    // Whatever the downloads took, the room kept for them goes on.
    m_manager.roomForPiecesTaken(this);
}

void ZVStorage::writeEnded(unsigned long long bytes)
{
    const unsigned long long ended = std::min(bytes, m_writeBacklogBytes);
    m_writeBacklogBytes -= ended;
    m_manager.writeEnded(ended);
    if (!m_writeBacklogHeld || writeBacklogFull())
        return;
    m_writeBacklogHeld = false;
    if (m_listener)
        m_listener->onWriteBacklogDrained();
}

void ZVStorage::onWriteCompleted(const boost::shared_ptr<ZVStorageWriteOp>& op, ZVResult result)
{
    const unsigned int p = op->m_piece;
    if (m_durableWrites && result == ZV_OK) {
        // In the files but not yet on the device: the piece stays in
        // m_writing, unrecorded and unreported, until a flush round covers it.
        // Its buffer is no longer read.
        dropPiece(p);
        m_unsynced.push_back(p);
        m_unsyncedBytes += op->m_data.length;
        // The last pieces wait for no interval: no later write would share
        // their flush, and the transfer ends only once they are recorded.
        const bool last = m_writeBacklogBytes <= op->m_data.length && onlyFlushesLeft();
        if (m_unsyncedBytes >= m_syncBytes || last) {
            startSync();
        } else if (!m_syncTimerSet) {
            m_syncTimerSet = true;
            m_core.sched([this] { onSyncTimer(); }, m_syncIntervalMs, this);
        }
        writeEnded(op->m_data.length);
        return;
    }
    m_writing.erase(p);
    if (result == ZV_ERR_PIECE_HASH) {
        // Nothing was written; the bytes are of no use to anyone, and the
        // piece must be free for its blocks again before the listener asks
        // for them.
        ZVLOG_OBJ_DEBUG(this, "piece failed hash check");
        dropPiece(p);
        writeEnded(op->m_data.length);
        if (m_listener)
            m_listener->onPieceDone(result, p);
        return;
    }
    ZVLOG_OBJ_DEBUG(this, "wrote piece %u, rv %d", p, result);
    // The listener and the piece buffers are the core thread's alone: no
    // lock here, so a disk thread busy with this transfer never holds us up.
    if (m_listener)
        m_listener->onPieceDone(result, p);
    dropPiece(p);
    writeEnded(op->m_data.length);
}

bool ZVStorage::hasPiece(unsigned int piece)
{
    boost::mutex::scoped_lock lock(m_haveLock);
    return m_fastResume && m_fastResume->hasPiece(piece);
}

ZVBitField ZVStorage::getHave()
{
    boost::mutex::scoped_lock lock(m_haveLock);
    return m_fastResume ? m_fastResume->bits() : ZVBitField(0, nullptr);
}

unsigned int ZVStorage::getPieceLen(unsigned int piece) { return m_layout.pieceLen(piece); }

unsigned int ZVStorage::getNumPieces() { return m_layout.highIndex() + 1; }

unsigned long long ZVStorage::getTotalSize() { return m_layout.totalSize(); }

unsigned long long ZVStorage::getAmountLeft()
{
    const unsigned long long left = m_left->load(std::memory_order_acquire);
    if (left != ZVFilePool::LEFT_UNKNOWN)
        return left;
    boost::shared_lock<boost::shared_mutex> lock(m_ioLock);
    if (!m_filePool)
        return 0;
    if (!m_leftReported.exchange(true))
        m_filePool->reportLeftTo(m_left);
    return m_filePool->getAmountLeft();
}

unsigned long long ZVStorage::getAmountHave()
{
    const unsigned long long total = getTotalSize();
    if (total == ~0ULL)
        return total;
    return total - getAmountLeft();
}

unsigned long long ZVStorage::getUnverifiedBytecount()
{
    boost::mutex::scoped_lock lock(m_rangesLock);
    unsigned long long n = 0;
    for (const boost::shared_ptr<ZVSparseBitField>& r : m_partialRanges)
        if (r)
            n += r->m_count;
    return n;
}

void ZVStorage::closeIdleFiles()
{
    if (m_filePool)
        m_filePool->closeIdleFiles();
    boost::mutex::scoped_lock lock(m_haveLock);
    if (m_fastResume)
        m_fastResume->closeIfIdle(ZVFilePool::IDLE_CLOSE_MS);
}

void ZVStorage::forgetBelow(unsigned int piece)
{
    const unsigned int end = std::min<size_t>(piece, m_pieceBuffers.size());
    for (unsigned int i = m_pieceBuffers.first(); i < end; ++i)
        if (!m_writing.count(i))  // a queued write still reads its buffer
            dropPiece(i);
    // Their slots go as well, up to the first piece still being written: a
    // stream that runs for hours keeps slots for its window only.
    unsigned int keep = end;
    if (!m_writing.empty() && *m_writing.begin() < keep)
        keep = *m_writing.begin();
    m_pieceBuffers.dropBelow(keep);
    boost::mutex::scoped_lock lock(m_rangesLock);
    m_partialRanges.dropBelow(keep);
}

void ZVStorage::forgetFilesBelow(unsigned int piece)
{
    boost::shared_lock<boost::shared_mutex> lock(m_ioLock);
    if (m_filePool)
        m_filePool->forgetFilesBelow(piece);
}

std::size_t ZVStorage::heldPieceSlots()
{
    std::size_t n = m_pieceBuffers.held();
    {
        boost::mutex::scoped_lock lock(m_rangesLock);
        n += m_partialRanges.held();
    }
    boost::shared_lock<boost::shared_mutex> lock(m_ioLock);
    return n + (m_filePool ? m_filePool->heldContainers() : 0);
}

void ZVStorage::destroy(bool deleteFastResume, bool deleteFiles)
{
    // Nobody hears of a check after this, and its record goes.
    abandonCheck();
    stopCheck();
    // Queued from here on, they find the pool gone and report their pieces
    // failed, as the writes queued before them do.
    dispatchHeldWrites();
    if (!deleteFastResume && !deleteFiles)
        flushUnsynced();
    boost::unique_lock<boost::shared_mutex> lock(m_ioLock);
    m_unsynced.clear();
    m_unsyncedBytes = 0;
    {
        boost::mutex::scoped_lock rangesLock(m_rangesLock);
        for (boost::shared_ptr<ZVSparseBitField>& r : m_partialRanges)
            r.reset();
    }
    // The files of a package sent from here are the sender's originals: only
    // received content is ever deleted.
    if (m_filePool && !m_layout.originater()) {
        if (deleteFiles)
            m_filePool->m_deleteAllFiles = true;
        else if (deleteFastResume)
            m_filePool->m_deleteIncompleteFiles = true;
    }
    // Without its pool a storage has nothing left to fetch.
    if (m_filePool)
        m_filePool->reportLeftTo(boost::shared_ptr<std::atomic<unsigned long long> >());
    m_filePool.reset();
    m_left->store(0, std::memory_order_release);
    {
        boost::mutex::scoped_lock haveLock(m_haveLock);
        if (deleteFastResume) {
            if (m_fastResume)
                m_fastResume->setDeleteFlag();
            if (m_layoutHolder)
                m_layoutHolder->m_delete = true;
        }
        m_fastResume.reset();
    }
    m_layoutHolder.reset();
    // Queued writes find the pool gone and never read their buffers now.
    for (boost::shared_ptr<ZVBuf>& b : m_pieceBuffers)
        b.reset();
    m_openPlaces.clear();
}
