/*
 * Builds packages from seeds and drives a ZVStorage with them, so that what reaches the disk can
 * be compared with known bytes. A test makes a TestPackage, passes it to StorageRig::open(), feeds
 * blocks cut from wirePiece() and compares the files with plainFile(). The rig builds, feeds and
 * destroys the storage on its core thread, while reads go through the manager's disk threads.
 * RecordingStorageListener keeps the reports under one mutex for the test thread to wait on, and
 * HeldDiskThreads blocks the disk threads while work piles up.
 */
#pragma once

// Shared by the storage-side tests: a package built in memory from
// deterministic bytes (optionally encrypted, with its true piece digests), a
// listener that records piece reports, and a rig that runs a storage on a
// network core of its own the way a transfer does.

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <openssl/sha.h>

#include <boost/filesystem.hpp>
#include <boost/function.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVBlock.h"
#include "ZVMetaInfo.h"
#include "ZVMetaInfoChecker.h"
#include "ZVMetaInfoLayout.h"
#include "ZVNetCore.h"
#include "ZVResultException.h"
#include "ZVPackageTestSupport.h"
#include "ZVStorage.h"
#include "ZVStorageListener.h"
#include "ZVStorageManager.h"
#include "ZVStorageReadOp.h"
#include "ZVStreamEncrypter.h"
#include "ZVTestSync.h"

namespace zvtest {

struct FileSpec {
    std::wstring path;
    unsigned long long length;
};

// Files of one package: plain bytes, their wire form and the digests.
class TestPackage {
public:
    // One seed gives the whole package: `seed` the contents, seed + 1 the key, seed + 2 the start
    // value and seed + 3 the info hash. The same arguments therefore build the same package again,
    // which a test can use to reopen a storage.
    TestPackage(const std::vector<FileSpec>& files, unsigned int pieceLength, bool encrypted, unsigned long long seed,
                const boost::filesystem::path& destDir)
        : m_files(files), m_pieceLength(pieceLength)
    {
        unsigned long long total = 0;
        for (const FileSpec& f : files)
            total += f.length;
        m_plain = pseudoRandom(static_cast<size_t>(total), seed);
        m_wire = m_plain;
        if (encrypted) {
            const std::string key = pseudoRandom(32, seed + 1);
            const std::string start = pseudoRandom(16, seed + 2);
            // The files are encrypted as one continuous stream from offset 0, not file by file or
            // piece by piece, so m_wire has the length of m_plain and the same offsets hold in
            // both.
            m_encrypter.reset(new ZVStreamEncrypter(key.data(), start.data()));
            if (!m_wire.empty())
                m_encrypter->encrypt(&m_wire[0], m_wire.size(), 0);
        }
        m_info.m_info.m_pieceLength = pieceLength;
        m_info.m_info.m_length = total;
        // A single file is described by the name and total length alone, and m_files stays empty.
        // Otherwise each descriptor carries its start in the joined stream: lengths 10, 20 and 5
        // give offsets 0, 10 and 30.
        if (files.size() == 1) {
            m_info.m_info.m_name = files[0].path;
        } else {
            unsigned long long offset = 0;
            for (size_t i = 0; i < files.size(); ++i) {
                m_info.m_info.m_files.push_back(boost::shared_ptr<ZVFileDesc>(
                    new ZVFileDesc(files[i].path, files[i].length, offset, static_cast<unsigned int>(i))));
                offset += files[i].length;
            }
        }
        // The info hash is just 20 seeded bytes, not a digest of the metadata, so changing the
        // files or the piece length under the same seed leaves it unchanged.
        const std::string hashSeed = pseudoRandom(20, seed + 3);
        m_info.m_info.m_infoHash.set(reinterpret_cast<const unsigned char*>(hashSeed.data()));
        for (unsigned int p = 0; p < pieceCount(); ++p) {
            unsigned char d[SHA_DIGEST_LENGTH];
            // The digests cover the wire form, so for an encrypted package a piece is verified as
            // it arrives, not as it lies in the plain files.
            const std::string w = wirePiece(p);
            SHA1(reinterpret_cast<const unsigned char*>(w.data()), w.size(), d);
            m_info.m_info.m_pieces.putn(reinterpret_cast<const char*>(d), SHA_DIGEST_LENGTH);
        }
        // Both are built from m_info, so they come after the lengths, files and piece digests have
        // been filled in.
        m_layout.reset(new ZVMetaInfoLayout(m_info, boost::filesystem::wpath(destDir.wstring())));
        m_checker.reset(new ZVMetaInfoChecker(m_info));
    }

    unsigned int pieceCount() const
    {
        // Rounds up, so a short tail counts as a piece: 100 bytes in pieces of 32 give (100 + 31)
        // / 32 = 4. An empty package has none.
        return static_cast<unsigned int>((m_plain.size() + m_pieceLength - 1) / m_pieceLength);
    }
    // Needs p < pieceCount(); past the end the unsigned subtraction would wrap and yield a full
    // piece length. With 100 bytes and pieces of 32, piece 3 starts at 96 and is 4 long.
    unsigned int pieceLen(unsigned int p) const
    {
        const unsigned long long start = static_cast<unsigned long long>(p) * m_pieceLength;
        return static_cast<unsigned int>(std::min<unsigned long long>(m_pieceLength, m_plain.size() - start));
    }
    std::string wirePiece(unsigned int p) const
    {
        return m_wire.substr(static_cast<size_t>(p) * m_pieceLength, pieceLen(p));
    }
    // The plain bytes of file i, as they must end up on disk.
    std::string plainFile(size_t i) const
    {
        unsigned long long offset = 0;
        for (size_t j = 0; j < i; ++j)
            offset += m_files[j].length;
        return m_plain.substr(static_cast<size_t>(offset), static_cast<size_t>(m_files[i].length));
    }

    std::vector<FileSpec> m_files;
    unsigned int m_pieceLength;
    std::string m_plain;
    std::string m_wire;
    // Null for a package that is not encrypted. The package keeps ownership; open() hands the
    // storage a bare pointer.
    boost::scoped_ptr<ZVStreamEncrypter> m_encrypter;
    ZVMetaInfo m_info;
    boost::scoped_ptr<ZVMetaInfoLayout> m_layout;
    boost::shared_ptr<ZVPieceChecker> m_checker;
};

// Records every onPieceDone; waits on a condition, never sleeps.
class RecordingStorageListener : public ZVStorageListener {
public:
    void onPieceDone(ZVResult result, unsigned int piece) override
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_done.push_back(std::make_pair(result, piece));
        m_cond.notify_all();
    }
    void onWriteBacklogDrained() override
    {
        boost::mutex::scoped_lock lock(m_mutex);
        ++m_drains;
        m_cond.notify_all();
    }
    // Runs on the storage's core, then counts; onRoom may take the room.
    void onRoomForPieces() override
    {
        // Called before the mutex is taken, so the callback may use rooms() or done() without
        // deadlock. Counting afterwards means that waitForRooms(n) sees a round only once its
        // callback has finished.
        if (m_onRoom)
            m_onRoom();
        boost::mutex::scoped_lock lock(m_mutex);
        ++m_rooms;
        m_cond.notify_all();
    }
    // Read without the mutex, so set it before the storage can report, or on the core thread.
    boost::function<void()> m_onRoom;
    bool waitForRooms(unsigned int n, unsigned int timeoutMs = 20000)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return zvtest::waitLocked(lock, m_cond, [&] { return m_rooms >= n; }, timeoutMs);
    }
    unsigned int rooms()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return m_rooms;
    }
    bool waitForDrains(unsigned int n, unsigned int timeoutMs = 20000)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return zvtest::waitLocked(lock, m_cond, [&] { return m_drains >= n; }, timeoutMs);
    }
    unsigned int drains()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return m_drains;
    }
    // The count runs from the listener's construction, not from the last call: after waitFor(1),
    // the next report needs waitFor(2). The same holds for rooms and drains.
    bool waitFor(size_t n, unsigned int timeoutMs = 20000)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return zvtest::waitLocked(lock, m_cond, [&] { return m_done.size() >= n; }, timeoutMs);
    }
    std::vector<std::pair<ZVResult, unsigned int> > done()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        // Returns a copy, so the caller can walk it while further reports are being added.
        return m_done;
    }

private:
    boost::mutex m_mutex;
    boost::condition_variable m_cond;
    std::vector<std::pair<ZVResult, unsigned int> > m_done;
    unsigned int m_drains = 0;
    unsigned int m_rooms = 0;
};

// Keeps every disk thread of a manager busy until released, so that what
// the storages hand over meanwhile waits in the queue.
class HeldDiskThreads {
public:
    // Dispatches one blocking op per disk thread. A thread stays in its op until the release, so
    // it cannot take a second one, and m_entered reaches zero only when all of them are held.
    HeldDiskThreads(ZVStorageManager& manager, ZVStorage& storage)
        : m_manager(manager), m_entered(ZVStorageManager::THREADS)
    {
        for (unsigned int i = 0; i < ZVStorageManager::THREADS; ++i) {
            boost::shared_ptr<ZVStorageOp> op(new Hold(manager, storage, m_entered, m_release));
            manager.Dispatch(op);
        }
    }
    // Lets them go and waits until none of them runs any more.
    ~HeldDiskThreads() { release(); }
    // Wait for this before handing over the work that should queue; until then a thread may still
    // be free to run it.
    bool entered() { return m_entered.wait(); }
    void release()
    {
        // The latch opens first, because kill() waits for running ops and these would otherwise
        // sit in work(). The address of m_release is the tag given both to the ops and to kill().
        // The wait matters because the ops hold references to this object's latches.
        m_release.countDown();
        m_manager.kill(&m_release);
    }

private:
    class Hold : public ZVStorageOp {
    public:
        Hold(ZVStorageManager& manager, ZVStorage& storage, ZVTestLatch& entered, ZVTestLatch& release)
            : ZVStorageOp(manager, storage, &release, false), m_entered(entered), m_release(release)
        {
        }
        unsigned int getIndex() const override { return 0; }
        void execute() override { runFrame(); }

    private:
        void work(const boost::shared_ptr<ZVStorageOp>&) override
        {
            m_entered.countDown();
            // Bounded at ten minutes, so a test that never releases does not hold the thread
            // forever.
            m_release.wait(600000);
        }
        ZVTestLatch& m_entered;
        ZVTestLatch& m_release;
    };
    ZVStorageManager& m_manager;
    ZVTestLatch m_entered;
    ZVTestLatch m_release;
};

// A storage living on its own core, as a transfer's does.
class StorageRig {
public:
    explicit StorageRig(ZVStorageManager& manager)
        : m_manager(manager),
          m_core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>())),
          m_frDir(m_scratch / "fastresume")
    {
        boost::filesystem::create_directories(m_frDir);
        boost::filesystem::create_directories(m_scratch / "dest");
    }
    ~StorageRig() { close(); }

    boost::filesystem::path dest() const { return m_scratch / "dest"; }

    // On the core thread, like everything else of the storage. Returns the
    // exception's code, or ZV_OK. Files found without a record are checked
    // on the disk threads before it returns, unless `check` is false; a
    // failed check gives its code.
    ZVResult open(TestPackage& pkg, bool resume, bool haveAll, bool filesEncrypted = false, bool check = true)
    {
        ZVResult r = ZV_OK;
        // A fresh listener for each open, so its counts restart at zero and m_onRoom has to be set
        // again.
        m_listener.reset(new RecordingStorageListener());
        // Shared with the callback rather than captured by reference: after a timeout open() has
        // returned, and a late check still needs somewhere to write.
        boost::shared_ptr<ZVTestLatch> checked(new ZVTestLatch(1));
        boost::shared_ptr<ZVResult> verdict(new ZVResult(ZV_OK));
        bool checking = false;
        run([&] {
            try {
                boost::shared_ptr<ZVStorageListener> l = m_listener;
                // reset() builds the new storage before it destroys an old one, so call close()
                // before reopening the same directories.
                m_storage.reset(new ZVStorage(*m_core, *pkg.m_layout, pkg.m_checker, m_manager,
                                              boost::filesystem::wpath(m_frDir.wstring()), resume, haveAll, &m_abort,
                                              l, pkg.m_encrypter.get(), filesEncrypted));
                checking = check && m_storage->checkNeeded();
                if (checking)
                    m_storage->startCheck([checked, verdict](ZVResult c) {
                        *verdict = c;
                        checked->countDown();
                    });
            } catch (const ZVResultException& e) {
                r = e.result;
            }
        });
        // Waits on the calling thread, after run() has returned, so the core stays free while the
        // check goes on.
        if (checking && !checked->wait(60000))
            return ZV_ERR_TIMEOUT;
        return r == ZV_OK ? *verdict : r;
    }
    void close()
    {
        if (m_storage)
            run([&] { m_storage.reset(); });
    }
    // Callers capture their locals by reference and read them right afterwards, so this must not
    // return before f has run.
    void run(const boost::function<void()>& f) { m_core->schedBlock(f, false); }

    // Hands one block to the storage on the core thread.
    ZVResult feed(unsigned int piece, unsigned int begin, const std::string& bytes, unsigned int* newBytes = nullptr)
    {
        // Starts as a failure, so a block that was never handed over does not look accepted.
        ZVResult r = ZV_FAILURE;
        run([&] {
            r = m_storage->onBlockArrived(ZVBlock(piece, begin, static_cast<unsigned int>(bytes.size())),
                                          reinterpret_cast<const unsigned char*>(bytes.data()),
                                          static_cast<unsigned int>(bytes.size()), newBytes);
        });
        return r;
    }
    bool has(unsigned int piece)
    {
        return m_storage->hasPiece(piece);
    }

    // A read through the disk threads; returns the result and the bytes.
    std::pair<ZVResult, std::string> read(unsigned int piece, unsigned int begin, unsigned int length, bool plain,
                                          ZVStreamEncrypter* encrypter = nullptr)
    {
        boost::mutex m;
        boost::condition_variable c;
        bool done = false;
        std::pair<ZVResult, std::string> out(ZV_FAILURE, std::string());
        boost::shared_ptr<ZVStorageOp> op(new ZVStorageReadOp(
            m_manager, *m_storage, ZVBlock(piece, begin, length), nullptr, this,
            [&](const boost::shared_ptr<ZVStorageReadOp>&, const boost::shared_ptr<ZVBuf>& data, ZVResult r) {
                // The lock is held through notify_all(), so read() cannot return and destroy the
                // condition variable while it is being notified. Without data the string stays
                // empty.
                boost::mutex::scoped_lock lock(m);
                out.first = r;
                if (data)
                    out.second.assign(data->data, data->length);
                done = true;
                c.notify_all();
            },
            plain, encrypter));
        m_manager.Dispatch(op);
        boost::mutex::scoped_lock lock(m);
        // The flag covers a callback that came before the wait as well as spurious wakeups. There
        // is no timeout, so the op has to call back.
        while (!done)
            c.wait(lock);
        return out;
    }

    // Declared first, hence ready when m_frDir is derived from it and destroyed last, after the
    // storage and the core.
    ScratchDir m_scratch;
    ZVStorageManager& m_manager;
    boost::scoped_ptr<ZVNetCore> m_core;
    boost::filesystem::path m_frDir;
    boost::shared_ptr<RecordingStorageListener> m_listener;
    boost::scoped_ptr<ZVStorage> m_storage;
    // The storage gets its address. open() does not reset it, so a test that sets it must clear it
    // before opening again.
    bool m_abort = false;
};

}  // namespace zvtest
