#pragma once

#include <atomic>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVBitField.h"
#include "ZVPieceSlots.h"
#include "ZVByteRange.h"
#include "ZVResult.h"

class ZVFile;
class ZVFileDesc;
class ZVFileLayout;
class ZVStreamEncrypter;

// How the files of a pool came to be.
enum ZVFilePoolCreateResult : unsigned int {
    ZV_POOL_FILES_EXISTED = 0,   // every file existed and was opened
    ZV_POOL_FILES_MIXED = 1,     // some were created, some existed
    ZV_POOL_FILES_CREATED = 2    // every file was created (or there were none)
};

// The files of one transfer. Turns reads and writes at absolute offsets of
// the transfer into reads and writes of the right files, creates files
// lazily under their name plus ".downloading", renames a file as soon as
// every piece touching it is verified, and converts between the wire form
// (encrypted, as peers exchange it) and the form on disk (plain unless the
// transfer keeps its files encrypted). Used from the disk threads and the
// core thread; the storage serialises its calls per transfer.
class ZVFilePool : private boost::noncopyable {
public:
    static const char* const INCOMPLETE_SUFFIX;      // ".downloading"
    static const unsigned int INCOMPLETE_SUFFIX_LEN = 12;
    // INCOMPLETE_SUFFIX as wide text, for the wide names of the files.
    static const std::wstring& wideIncompleteSuffix();
    static const unsigned int IDLE_CLOSE_MS = 3000;

    // One file: its idle handles, at most five in use at once.
    class FDContainer : private boost::noncopyable {
    public:
        enum PerformIOEnum { READ = 0, WRITE = 1 };
        static const unsigned int MAX_HANDLES = 5;

        FDContainer(const boost::filesystem::wpath& name, unsigned int writable,
                    const boost::shared_ptr<ZVFile>& first);
        ~FDContainer();

        // Open a first handle: create (must not exist), read-only, read and write.
        static boost::shared_ptr<FDContainer> createFile(const boost::filesystem::wpath& name);
        static boost::shared_ptr<FDContainer> openReadOnly(const boost::filesystem::wpath& name);
        static boost::shared_ptr<FDContainer> openReadWrite(const boost::filesystem::wpath& name);

        ZVResult performIO(unsigned long long offsetInFile, char* data, unsigned int length, PerformIOEnum mode);
        // Final name and read-only, once every piece of the file is verified.
        ZVResult renameFile();
        // Back to the incomplete name and writable.
        ZVResult undoRename();
        void setFileSize(unsigned long long size);
        void closeIfIdle(unsigned int ms);
        void destroyFile(bool deleteIt);
        void doDestroyFiles(bool deleteIt);
        // Pushes the file's written data to the device.
        ZVResult sync();
        void setFileSizeLocked();
        boost::filesystem::wpath getFileName() const;

        unsigned int m_writable;
        boost::filesystem::wpath m_name;
        std::list<boost::shared_ptr<ZVFile> > m_handles;
        unsigned int m_free;
        bool m_renaming;
        mutable boost::mutex m_lock;
        boost::condition_variable m_cond;
        unsigned long long m_size;
        unsigned long long m_offset;

    private:
        ZVResult moveTo(const boost::filesystem::wpath& to, unsigned int writable);
        void waitIdle(boost::mutex::scoped_lock& lock);
    };

    // Throws ZVResultException "Creation of ZVFilePool failed".
    ZVFilePool(ZVFileLayout& layout, bool resume, const ZVBitField& have, bool fastResumeNew,
               ZVStreamEncrypter* encrypter, bool filesEncrypted, ZVFilePoolCreateResult* result);
    ~ZVFilePool();

    ZVResult read(unsigned long long offset, char* buffer, unsigned int length, bool wireForm,
                  ZVStreamEncrypter* encrypter);
    ZVResult write(unsigned long long offset, const ZVByteRange& data, bool wireForm);
    ZVResult doIo(bool isWrite, unsigned long long offset, char* data, unsigned int length, bool wireForm,
                  ZVStreamEncrypter* encrypter);
    // Pushes the written bytes of one file to the device, so a record bit
    // set afterwards never names data that a crash could lose.
    ZVResult syncFile(unsigned int file);
    ZVResult gotPiece(unsigned int piece);
    // Takes back a gotPiece whose piece could not be recorded: the piece is
    // unverified again and files it completed are incomplete again.
    void lostPiece(unsigned int piece);
    bool doIHave(unsigned int file) const;
    unsigned long long getAmountLeft() const;
    // What getAmountLeft would say, kept up to date in `to` for readers
    // that may not take the pool's lock (the seeding decisions read it of
    // every transfer each time one finishes); LEFT_UNKNOWN for an open-ended
    // layout, whose count is not kept. An empty `to` stops the reports.
    static constexpr unsigned long long LEFT_UNKNOWN = ~0ULL;
    void reportLeftTo(const boost::shared_ptr<std::atomic<unsigned long long> >& to);
    // Replaces the verified pieces (a fresh record's).
    void setHave(const ZVBitField& have);
    void closeIdleFiles();
    // Lets go of the containers of every file below `file`, whose files
    // are gone or about to go (a live stream's expired pieces); a later
    // read or write of one of them opens it again.
    void forgetFilesBelow(unsigned int file);
    std::size_t heldContainers() const;
    ZVResult createContainer(unsigned long long file);
    ZVResult makeSubdirsForFile(const boost::filesystem::wpath& destDir, const ZVFileDesc& file);

    static bool isIncompleteName(const boost::filesystem::wpath& name);
    static boost::filesystem::wpath incompleteName(const boost::filesystem::wpath& name);

    ZVFileLayout& m_layout;
    ZVBitField m_have;
    mutable boost::mutex m_lock;
    // Held by each write while it is in the files (the transform is before).
    boost::mutex m_writeLock;
    // A live stream's pool holds the containers of the pieces it still
    // keeps, not of every piece the stream ever had.
    ZVPieceSlots<boost::shared_ptr<FDContainer> > m_containers;
    boost::shared_ptr<ZVStreamEncrypter> m_encrypter;
    boost::filesystem::wpath m_topDir;
    // Written by disk threads, read by the idle scan on the core thread.
    std::atomic<unsigned int> m_idleRounds;
    bool m_filesEncrypted;
    bool m_deleteAllFiles;
    bool m_deleteIncompleteFiles;
    bool m_topDirPending;
    std::set<boost::filesystem::wpath> m_madeDirs;
    bool m_resume;
    bool m_fastResumeNew;
    bool m_dirClaimed;

private:
    // Bytes of the verified pieces up to the high index, and the bytes of
    // every piece up to the index sized last (all under m_lock): what is
    // left of a layout whose pieces never change is their difference,
    // where a walk of every piece at each finished one made a download
    // quadratic in its piece count.
    unsigned long long pieceBytes(unsigned int piece) const;
    void countHave() const;
    void markHave(unsigned int piece, bool have);
    // Under m_lock: the count to m_leftTo.
    void publishLeft() const;
    boost::shared_ptr<std::atomic<unsigned long long> > m_leftTo;
    mutable unsigned long long m_haveBytes;
    mutable unsigned int m_sizedHigh;
    mutable unsigned long long m_sizedBytes;

    // The files this pool held and let go (forgetFilesBelow), as runs
    // [first, end) keyed by their first file: a later read or write opens
    // such a file under its incomplete name again, where a file there the
    // pool never had is still refused. A stream forgets its files in order,
    // so the runs stay few. Under m_lock.
    void rememberForgotten(unsigned int file);
    bool wasForgotten(unsigned int file) const;
    std::map<unsigned int, unsigned int> m_forgotten;

    ZVResult checkPath(const ZVFileDesc& file);
    ZVResult openContainer(unsigned int file, const ZVFileDesc& desc, boost::shared_ptr<FDContainer>* out);
    boost::shared_ptr<FDContainer> containerAt(unsigned int file);
};
