// The facade's state file: what it writes of itself and of every transfer
// record, how a start reads it back (also from an unfinished or damaged
// save), and the restore of the saved transfers.

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/filesystem/operations.hpp>

#include "ZVCiStateStore.h"

#include "ZVAttrList.h"
#include "ZVCi.h"
#include "ZVCiDestroys.h"
#include "ZVCiTransfers.h"
#include "ZVCiProfiling.h"
#include "ZVCiPump.h"
#include "ZVCiSession.h"
#include "ZVCiZones.h"
#include "ZVRssSystem.h"
#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVStanza.h"
#include "ZVStateFile.h"
#include "ZVTSQueue.h"
#include "ZVTorrentStatus.h"
#include "ZVUpgrader.h"

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

namespace {

// A deferred save waits at most this long for the application's pump turn
// to end while records keep coming.
const uint32_t SAVE_DEFER_LIMIT_MS = 1000;

fs::wpath withSuffix(const fs::wpath& p, const wchar_t* suffix) { return fs::wpath(p.wstring() + suffix); }

// A damaged state file is kept for whoever wants to look at it, never
// written over: not by the next saves, nor by the next damaged file. The
// name it is kept under; empty when it could not be moved.
fs::wpath moveAside(const fs::wpath& file)
{
    for (int n = 1; n < 1000; ++n) {
        const fs::wpath bad = withSuffix(file, n == 1 ? std::wstring(L".bad").c_str()
                                                      : (L".bad" + std::to_wstring(n)).c_str());
        if (::access(bad.string().c_str(), F_OK) == 0)
            continue;   // an earlier run's
        if (::rename(file.string().c_str(), bad.string().c_str()) != 0) {
            ZVLOG_ERROR("Couldn't move the unreadable %s aside: %s", file.string().c_str(), std::strerror(errno));
            return fs::wpath();
        }
        ::chmod(bad.string().c_str(), 0600);
        ZVLOG_WARN("The unreadable state file is kept as %s", bad.string().c_str());
        return bad;
    }
    ZVLOG_ERROR("Couldn't move the unreadable %s aside: too many kept", file.string().c_str());
    return fs::wpath();
}

// Appends element's children re-serialised at indent 4, each only when it
// can be written whole.
void appendChildren(std::stringstream& out, const ZVStanza* element)
{
    if (element == nullptr)
        return;
    for (const boost::shared_ptr<ZVStanza>& c : element->children) {
        std::stringstream one;
        if (c && c->toStringInternal(one, 4, std::string()))
            out << one.str();
    }
}

} // namespace

ZVCiStateStore::ZVCiStateStore(ZVCi& ci) : m_ci(ci) {}

void ZVCiStateStore::setFolder(const fs::wpath& dataDir)
{
    m_saveFile = dataDir / L"zelvo.save";
    m_saveFileTmp = dataDir / L"zelvo.save.tmp";
}

void ZVCiStateStore::clearPaths()
{
    m_saveFile.clear();
    m_saveFileTmp.clear();
}

ZVResult ZVCiStateStore::save()
{
    if (!ZVCi::isZVCi(&m_ci)) {
        ZVLOG_OBJ_ERROR(&m_ci, "Not a ZVCi");
        return ZV_ERR_ZVCI_STOPPED;
    }
    if (m_saveFileTmp.empty()) {
        ZVLOG_OBJ_DEBUG(&m_ci, "Not saving state; core is shut down");
        return ZV_OK;
    }
    // A pump call's handlers may each ask (every token answer does), and
    // the application drains the queue one pump call per record: the turn
    // writes once, when it has drained the queue. A deferred write that
    // failed is told to the next caller.
    // The same while engine destroys are on their way: the records' counters
    // are final once their answers came, a pump turn from now.
    if (m_ci.m_pump->insidePump() || m_ci.transfers().destroys().outstanding() != 0) {
        if (!m_saveDeferred)
            m_saveDeferredSince = PR_IntervalNow();
        m_saveDeferred = true;
        return m_deferredSaveResult;
    }
    return write();
}

void ZVCiStateStore::flushDeferredNow()
{
    if (!ZVCi::isZVCi(&m_ci))
        return;
    if (m_ci.transfers().destroys().outstanding() != 0)
        return;
    const bool turnGoesOn = m_ci.m_pump->queue()->size() != 0;
    if (turnGoesOn && static_cast<uint32_t>(PR_IntervalNow() - m_saveDeferredSince) < SAVE_DEFER_LIMIT_MS)
        return;
    if (write() != ZV_OK) {
        // Kept: the next turn tries again.
        m_saveDeferred = true;
        m_saveDeferredSince = PR_IntervalNow();
    }
}

ZVResult ZVCiStateStore::write()
{
    m_saveDeferred = false;
    if (m_saveFileTmp.empty()) {
        ZVLOG_OBJ_DEBUG(&m_ci, "Not saving state; core is shut down");
        return ZV_OK;
    }
    ZVLOG_OBJ_DEBUG(&m_ci, "Saving state");
    ZVStateFile::Settings s;
    s.ulRate = m_ci.m_settings.maxUlRate;
    s.lastProfileTime = m_ci.m_profiling->lastTime();
    if (m_ci.m_session->isOpen())
        s.sessionId = m_ci.m_session->id();
    s.corePort = m_ci.m_settings.corePort;
    s.crashReportRate = m_crashReportRate;
    s.zoneKeys = m_ci.m_zones->keys();
    s.attributes = *m_ci.m_attrList;
    s.savedPid = m_savedPid;

    std::stringstream out;
    ZVStateFile::writeHead(out, s, pt::second_clock::universal_time());
    out << "  <TorrentList>\n";
    // By torrent number, so that two saves of the same table read alike.
    std::vector<ZVTorrentStatus*> records;
    records.reserve(m_ci.m_transfers->records().size());
    for (const auto& e : m_ci.m_transfers->records())
        records.push_back(e.second.get());
    std::sort(records.begin(), records.end(),
              [](const ZVTorrentStatus* a, const ZVTorrentStatus* b) { return a->getTorrentNo() < b->getTorrentNo(); });
    for (ZVTorrentStatus* r : records)
        r->save(out);
    for (const boost::shared_ptr<ZVStanza>& unread : m_unreadTorrents) {
        std::stringstream one;
        if (unread->toStringInternal(one, 4, std::string()))
            out << one.str();
    }
    // Before the records are restored, the stored ones travel on unchanged.
    if (!m_stateLoaded && m_readDoc)
        appendChildren(out, m_readDoc->findStanza("TorrentList"));
    out << "  </TorrentList>\n";
    // The upgrader writes its own stage; one that is disabled (no running
    // build id) and the channel list keep what the file held for them.
    out << "  <UpgradeState>\n";
    if (m_ci.m_upgrader->save(out, 4) != 0 && m_readDoc)
        appendChildren(out, m_readDoc->findStanza("UpgradeState"));
    out << "  </UpgradeState>\n";
    out << "  <rssSystem>\n";
    m_ci.m_rssSystem->toXml_append(out, 4);
    out << "  </rssSystem>\n";
    ZVStateFile::writeTail(out, s);

    const std::string text = out.str();
    const ZVResult r = ZVStateFile::writeAtomically(m_saveFile, m_saveFileTmp, withSuffix(m_saveFile, L".prev"), text);
    if (r == ZV_OK) {
        ++m_stateWrites;
        m_stateBytes += text.size();
    } else {
        ZVLOG_OBJ_ERROR(&m_ci, "Saving state to %s failed: %s", m_saveFile.string().c_str(), ZVResult_name(r));
    }
    m_deferredSaveResult = r;
    return r;
}

ZVResult ZVCiStateStore::read()
{
    m_readDoc.reset();
    m_saveFileMajor = m_saveFileMinor = 0;
    m_damagedSaveFile.clear();
    ZVResult read = ZV_ERR_IO_ERROR;
    try {
        ZVStateFile::Document doc, tmpDoc;
        bool missing = false, tmpMissing = false;
        const ZVResult tmpRead = ZVStateFile::readFile(m_saveFileTmp, &tmpDoc, &tmpMissing);
        read = ZVStateFile::readFile(m_saveFile, &doc, &missing);
        if (tmpRead == ZV_OK) {
            // A save stopped between its write and its rename (or the rename
            // failed): the temporary file is whole and the newest state.
            if (read != ZV_OK && !missing)
                moveAside(m_saveFile);
            if (::rename(m_saveFileTmp.string().c_str(), m_saveFile.string().c_str()) != 0)
                ZVLOG_OBJ_ERROR(&m_ci, "Couldn't put the unfinished save in place: %s", std::strerror(errno));
            ZVLOG_OBJ_WARN(&m_ci, "Took the state of an unfinished save");
            doc = tmpDoc;
            read = ZV_OK;
        } else if (read != ZV_OK && !missing) {
            const fs::wpath kept = moveAside(m_saveFile);
            ZVStateFile::Document prevDoc;
            bool prevMissing = false;
            const fs::wpath prev = withSuffix(m_saveFile, L".prev");
            if (ZVStateFile::readFile(prev, &prevDoc, &prevMissing) == ZV_OK) {
                ZVLOG_OBJ_WARN(&m_ci, "The state file was unreadable (%s): taking the state before its last save",
                                     ZVResult_name(read));
                doc = prevDoc;
                read = ZV_OK;
            } else {
                // Nothing to take the transfers from: the user is told where
                // the file went, and the second save from now, which
                // replaces the previous state, finds none to replace.
                if (!prevMissing)
                    moveAside(prev);
                m_damagedSaveFile = kept.empty() ? m_saveFile : kept;
            }
        }
        if (read != ZV_OK)
            return read;
        m_readDoc = doc.root;
        m_saveFileMajor = doc.major;
        m_saveFileMinor = doc.minor;
        return ZV_OK;
    } catch (const std::exception& e) {
        ZVLOG_OBJ_ERROR(&m_ci, "reading the state file: %s", e.what());
        m_readDoc.reset();
        return ZV_ERR_IO_ERROR;
    }
}

ZVResult ZVCiStateStore::loadEarly()
{
    if (!m_readDoc) {
        ZVLOG_OBJ_ERROR(&m_ci, "load early parameters failed");
        return ZV_FAILURE;
    }
    ZVStateFile::Settings s;
    s.lastProfileTime = m_ci.m_profiling->lastTime();
    s.crashReportRate = m_crashReportRate;
    ZVStateFile::readSettings(*m_readDoc, &s);
    m_ci.m_profiling->setLastTime(s.lastProfileTime);
    // The session a run left open is ended as a crash once a new one opens.
    m_ci.session().setPrevious(s.sessionId, s.saveTime);
    if (s.corePortSet)
        m_ci.m_settings.savedCorePort = s.corePort;
    m_crashReportRate = s.crashReportRate;
    if (!s.savedPid.empty()) {
        m_savedPid = s.savedPid;
        // The engine created next takes it as its peer id.
        m_ci.m_settings.peerId = s.savedPid;
    }
    if (s.zoneKeysSet)
        m_ci.m_zones->keys() = s.zoneKeys;
    for (const ZVAttrList::Map::value_type& a : s.attributes.map())
        m_ci.m_attrList->set(a.first, a.second);
    // The upgrade's stage, before the upgrader is initialized.
    m_ci.m_upgrader->load(m_readDoc->findStanza("UpgradeState"));
    // The channels get their callbacks when the facade's HTTP core exists.
    m_ci.m_rssSystem->fromRssXml(m_readDoc->findStanza("rssSystem"));
    return ZV_OK;
}

ZVResult ZVCiStateStore::loadTransfers()
{
    if (!m_ci.checkRunning())
        return ZV_ERR_ZVCI_STOPPED;
    if (m_stateLoaded) {
        ZVLOG_OBJ_WARN(&m_ci, "loadState called twice");
        return ZV_OK;
    }
    ZVLOG_OBJ_INFO(&m_ci, "Loading state");
    m_stateLoaded = true;
    ZVResult result = ZV_OK;
    if (!m_readDoc) {
        ZVLOG_OBJ_ERROR(&m_ci, "Load state failed");
        result = ZV_FAILURE;
    } else {
        int64_t rate = 0;
        ZVStateFile::readAtoi(m_readDoc->findStanzaText("ULRate"), 0, UINT32_MAX, &rate);
        m_ci.setMaxUlRate(static_cast<uint32_t>(rate));
        if (ZVStanza* list = m_readDoc->findStanza("TorrentList")) {
            for (const boost::shared_ptr<ZVStanza>& child : list->children) {
                bool keep = false;
                boost::shared_ptr<ZVTorrentStatus> ts = ZVTorrentStatus::loadFromXML(child.get(), m_ci, &keep);
                if (!ts) {
                    if (keep)
                        m_unreadTorrents.push_back(child);
                    continue;
                }
                if (ZVTorrentStatus* existing = m_ci.torrentByHash(ts->m_hash, nullptr)) {
                    m_ci.addCoreMessage(ZVCoreMsg_createTorrentRestart(existing->getTorrentNo()));
                    continue;
                }
                m_ci.addTorrent(ts);
                m_ci.addCoreMessage(ZVCoreMsg_createTorrentRestart(ts->getTorrentNo()));
            }
        }
        m_ci.tryMassResume();
    }
    m_ci.addCoreMessage(ZVCoreMsg_createAllTorrentRestart());
    // The private download's record is back: the upgrade goes on.
    m_ci.m_upgrader->stateLoaded();
    return result;
}
