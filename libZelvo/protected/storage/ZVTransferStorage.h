#pragma once

#include <cstdint>
#include <mutex>

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

class ZVFileLayout;
class ZVNetCore;
class ZVPieceChecker;
class ZVStorage;
class ZVStorageListener;
class ZVStorageManager;
class ZVStreamEncrypter;

// What a transfer reads, writes and checks its data with: the piece store
// (open from the transfer's initialization on), the disk threads it works
// on, the layout's piece checker, the package's cipher, whether the files
// on disk stay encrypted, and the flag the store's long checks poll. Owned
// by its transfer; core thread, except what ZVStorage itself lets other
// threads read.
class ZVTransferStorage : private boost::noncopyable {
public:
    // A null core or manager: a transfer built without an engine (tests),
    // whose storage never opens.
    ZVTransferStorage(ZVNetCore* core, ZVStorageManager* manager, bool filesEncrypted);
    ~ZVTransferStorage();

    // The checker that fits the layout and the package's cipher (null for
    // a plain transfer); set while the transfer is built, before open.
    void setChecks(const boost::shared_ptr<ZVPieceChecker>& checker,
                   const boost::shared_ptr<ZVStreamEncrypter>& encrypter);

    // Opens the piece store over the layout, which outlives it, and closes
    // idle files every few seconds from then on. `haveAll`: the sender's
    // own files, complete. Throws ZVResultException and stays closed.
    void open(ZVFileLayout& layout, const boost::filesystem::wpath& fastResumeDir, bool resumeCheck, bool haveAll,
              const boost::shared_ptr<ZVStorageListener>& listener);
    // Drops the posted work of the store and of its idle-file ticks.
    void unschedule();
    // Lets go of the store (its destructor cancels its disk work).
    void close();
    // Removes the fast-resume record and, asked to, the files; open only.
    void destroy(bool deleteFastResume, bool deleteFiles);

    // Null while closed.
    ZVStorage* storage() const { return m_storage.get(); }
    // The store's count of bytes held but not yet checked, for any thread:
    // false while closed. The store opens and closes on the core thread,
    // so a reader elsewhere takes it under the lock its changes hold.
    bool unverifiedBytecount(unsigned long long* count) const;
    ZVStorageManager* manager() const { return m_manager; }
    ZVStreamEncrypter* encrypter() const { return m_encrypter.get(); }
    bool filesEncrypted() const { return m_filesEncrypted; }

private:
    void scheduleCloseIdleFiles();
    void closeIdleFiles();

    ZVNetCore* m_core;
    ZVStorageManager* m_manager;
    bool m_filesEncrypted;
    // Never raised today (a stop abandons the check instead): the store's
    // check looks at it between runs of pieces.
    bool m_abort;
    boost::shared_ptr<ZVPieceChecker> m_checker;
    boost::shared_ptr<ZVStreamEncrypter> m_encrypter;
    boost::shared_ptr<ZVStorage> m_storage;
    // Held while m_storage changes and while another thread reads through it.
    mutable std::mutex m_storageLock;
};
