#pragma once

// The facade's state file ("zelvo.save" in the data folder): the facade's
// settings, zone keys and attributes, every transfer record, the upgrade's
// stage and the channels. Main thread only.

#include <cstdint>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVResult.h"

class ZVCi;
class ZVStanza;

class ZVCiStateStore : private boost::noncopyable {
public:
    explicit ZVCiStateStore(ZVCi& ci);

    // Where the file lives (initialize); cleared once the facade stops, so
    // that later saves write nothing.
    void setFolder(const boost::filesystem::wpath& dataDir);
    void clearPaths();
    const boost::filesystem::wpath& saveFileTmp() const { return m_saveFileTmp; }

    // Writes the whole state file. Inside a pump call the write waits for
    // the call's end, so that one pump call writes the file once however
    // many of its handlers ask. ZV_OK also when there is nothing to write to
    // (not initialised, shut down); ZV_ERR_IO_ERROR when the file could not
    // be written or put in place.
    ZVResult save();
    // The write itself, now.
    ZVResult write();
    // The deferred write, at the end of a pump call that ends the
    // application's pump turn (nothing left queued), or once the save has
    // waited a second while records kept coming.
    void flushDeferred()
    {
        // Every pump call ends here: the common case stays inline.
        if (m_saveDeferred)
            flushDeferredNow();
    }
    // Reads "zelvo.save" (or what is left of an unfinished or damaged save)
    // into the document that the two load steps take their values from.
    ZVResult read();
    // The facade's settings, zone keys and attributes, before the engine.
    ZVResult loadEarly();
    // The saved transfer records, once, after initialize.
    ZVResult loadTransfers();

    unsigned int saveFileMinor() const { return m_saveFileMinor; }
    // Where the state file was kept when neither it nor the state before
    // its last save could be read, so that the run began with no transfers;
    // empty otherwise.
    const boost::filesystem::wpath& damagedSaveFile() const { return m_damagedSaveFile; }
    double crashReportRate() const { return m_crashReportRate; }
    void setCrashReportRate(double rate) { m_crashReportRate = rate; }
    const std::vector<char>& savedPid() const { return m_savedPid; }
    // Whole-file writes so far and their bytes (benchmark and tests).
    uint64_t writes() const { return m_stateWrites; }
    uint64_t bytesWritten() const { return m_stateBytes; }

private:
    void flushDeferredNow();

    ZVCi& m_ci;
    boost::filesystem::wpath m_saveFile;
    boost::filesystem::wpath m_saveFileTmp;
    boost::filesystem::wpath m_damagedSaveFile;
    // The document read at start; kept for the run, so that saves before
    // loadState keep the stored transfers.
    boost::shared_ptr<ZVStanza> m_readDoc;
    unsigned int m_saveFileMajor = 0;
    unsigned int m_saveFileMinor = 0;
    bool m_stateLoaded = false;
    double m_crashReportRate = 1.0;
    std::vector<char> m_savedPid;
    // Stored records whose package files could not be reached at load:
    // written back as they stood until a later run can read them.
    std::vector<boost::shared_ptr<ZVStanza> > m_unreadTorrents;
    bool m_saveDeferred = false;
    // When the deferred save was first asked for (PR_IntervalNow ms), and
    // the result of the last deferred write that failed (ZV_OK otherwise).
    uint32_t m_saveDeferredSince = 0;
    ZVResult m_deferredSaveResult = ZV_OK;
    uint64_t m_stateWrites = 0;
    uint64_t m_stateBytes = 0;
};
