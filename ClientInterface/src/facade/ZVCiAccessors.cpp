// The facade's per-transfer calls by torrent number: the running check, the
// record from the transfer table, then the record's own answer or the
// engine's for the record's engine id.

#include "ZVCi.h"

#include "CoreListener.h"
#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVCiEngine.h"
#include "ZVCiEngineEvents.h"
#include "ZVCiTransfers.h"
#include "ZVTorrentStatus.h"

// Accessors: the running check, then the record.

#define ZV_RECORD_OR(stopped, unknown)                                                                              \
    if (!checkRunning())                                                                                       \
        return stopped;                                                                                             \
    ZVTorrentStatus* ts = m_transfers->find(torrent);                                                                            \
    if (ts == nullptr)                                                                                              \
        return unknown


// The length is an int here but unsigned in the byte range, so a negative one is turned into 0
// first. Without that, -1 would become 4294967295 and the range would claim about 4 GB behind
// data.
ZVResult ZVCi::setTorrentAttribute(uint32_t torrent, const std::string& name, const char* data, int length)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    return ts->setTorrentAttribute(name, ZVByteRange(data, length < 0 ? 0 : static_cast<uint32_t>(length)));
}

// Unlike setTorrentAttribute, this hands length to the record unchanged, negative values included.
ZVResult ZVCi::forceTorrentAttribute(uint32_t torrent, const std::string& name, const char* data, int length)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    return ts->forcePackageAttribute(name, data, length);
}

const ZVBuf* ZVCi::getTorrentAttribute(uint32_t torrent, const std::string& name)
{
    ZV_RECORD_OR(nullptr, nullptr);
    return ts->getTorrentAttribute(name);
}

const ZVBuf* ZVCi::getLocalTorrentAttribute(uint32_t torrent, const std::string& name)
{
    ZV_RECORD_OR(nullptr, nullptr);
    return ts->getLocalTorrentAttribute(name);
}

uint32_t ZVCi::getTorrentVersion(uint32_t torrent)
{
    ZV_RECORD_OR(0u, 0u);
    return ts->getTorrentVersion();
}

const ZVBuf* ZVCi::getEitherAttribute(uint32_t torrent, const char* name)
{
    ZV_RECORD_OR(nullptr, nullptr);
    // A null name is looked up as the empty name, so the record never receives a null pointer from
    // here.
    return ts->getEitherAttribute(name != nullptr ? name : "");
}

void ZVCi::getTorrentKey(uint32_t torrent, char** data, int* length)
{
    // Written out instead of using the macro because an unknown number must also clear the
    // outputs. When the facade is not running, both keep what the caller put there, so callers
    // should initialize them. Neither pointer may be null.
    if (!checkRunning())
        return;
    ZVTorrentStatus* ts = m_transfers->find(torrent);
    if (ts == nullptr) {
        *data = nullptr;
        *length = 0;
        return;
    }
    ts->getTorrentKey(data, length);
}

ZVResult ZVCi::setLocalTorrentAttribute(uint32_t torrent, const std::string& name, const char* data, int length)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    return ts->setLocalTorrentAttribute(name, data, length);
}

const ZVTorrentHash* ZVCi::getTorrentHash(uint32_t torrent)
{
    ZV_RECORD_OR(nullptr, nullptr);
    // Points into the record itself, so it must not be kept beyond the record's life; copy the
    // hash to hold it longer.
    return &ts->m_hash;
}

ZVResult ZVCi::setPublishToken(uint32_t torrent, const std::string& token)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    // The token can be set only while the package is still being composed; any other state is
    // refused and leaves the record untouched.
    if (ts->m_state != ZVTorrentStatus::StateComposing)
        return ZV_ERR_PACKAGE_CLOSED;
    return ts->setPubToken(token);
}

// Makes no running check and asks the transfer table, not the engine. An unknown number gives
// default-constructed rates, which a caller can't tell from an error.
ZVPeerRates ZVCi::getPeerRates(uint32_t torrent)
{
    const ZVTorrentStatus* ts = m_transfers->find(torrent);
    return ts != nullptr ? m_transfers->peerRates(ts->getCoreId()) : ZVPeerRates();
}


int ZVCi::getTimeRemaining(uint32_t torrent)
{
    ZV_RECORD_OR(-1, -1);
    // Engine id 0 means the engine has no transfer for this record. It gets -2, while -1 stands
    // for a stopped facade or an unknown number.
    if (ts->getCoreId() == 0)
        return -2;
    return static_cast<int>(engine()->getTimeRemaining(ts->getCoreId()));
}

namespace {

// Splits the engine's single unsigned answer into result and value: 4294967295 reads as -1 and
// gives ZV_ERR_UNRECOGNIZED_TORRENT, 4294967294 reads as -2 and gives ZV_FAILURE. For example,
// 5000 is stored with ZV_OK. On failure *out stays unchanged; a null out only asks for the result.
ZVResult rateOf(unsigned int value, unsigned int* out)
{
    const int v = static_cast<int>(value);
    if (v == -1)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    if (v == -2)
        return ZV_FAILURE;
    if (out != nullptr)
        *out = value;
    return ZV_OK;
}

} // namespace

ZVResult ZVCi::getDownloadRate(uint32_t torrent, unsigned int* rate)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    if (ts->getCoreId() == 0)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    return rateOf(engine()->getBitRate(ts->getCoreId()), rate);
}

ZVResult ZVCi::getUploadRate(uint32_t torrent, unsigned int* rate)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    if (ts->getCoreId() == 0)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    return rateOf(engine()->getUploadRate(ts->getCoreId()), rate);
}

ZVResult ZVCi::getPctAvailableOnPeers(uint32_t torrent, unsigned int* perMille)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    if (ts->getCoreId() == 0)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    // Checked after the engine id, so a suspended record with id 0 reports
    // ZV_ERR_UNRECOGNIZED_TORRENT, not ZV_ERR_NOT_RUNNING.
    if (ts->m_suspend || m_allTorrentsPaused)
        return ZV_ERR_NOT_RUNNING;
    const unsigned int v = engine()->getPctAvailableOnPeers(ts->getCoreId());
    if (perMille != nullptr)
        *perMille = v;
    return ZV_OK;
}

int32_t ZVCi::getReportedDownloadPerMille(uint32_t torrent)
{
    ZV_RECORD_OR(-1, -1);
    uint64_t have = 0;
    uint64_t total = 0;
    // The order matters: the listener is null without a core, so it is tested before latestBytes
    // is called through it.
    if (ts->getCoreId() == 0 || m_coreListener == nullptr ||
        !m_coreListener->latestBytes(ts->getCoreId(), &have, &total))
        return -1;
    // The start's report carries no total: the record's length is the one.
    if (total == 0)
        total = ts->m_totalLength;
    // With no length from the report or the record there is nothing to measure against, so
    // progress counts as unreported.
    if (total == 0)
        return -1;
    return static_cast<int32_t>(ZVCiEngineEvents::downloadPerMille(have, total));
}

ZVResult ZVCi::requestSeeds(uint32_t torrent)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    // Here the pause test comes before the engine id, so a paused record is refused without the
    // request being remembered.
    if (ts->m_suspend || m_allTorrentsPaused)
        return ZV_ERR_NOT_RUNNING;
    // Without an engine id the request is only noted on the record, and the caller still gets
    // ZV_OK.
    if (ts->getCoreId() != 0)
        engine()->requestSeeds(ts->getCoreId());
    else
        ts->m_seedsRequested = true;
    return ZV_OK;
}

int ZVCi::getNumSeeds(uint32_t torrent)
{
    ZV_RECORD_OR(-1, -1);
    // The same -1 covers a stopped facade, an unknown number and a record without an engine id.
    if (ts->getCoreId() == 0)
        return -1;
    return static_cast<int>(engine()->getNumSeeds(ts->getCoreId()));
}

ZVResult ZVCi::getNumberDownloads(uint32_t torrent, unsigned int* count)
{
    ZV_RECORD_OR(ZV_ERR_ZVCI_STOPPED, ZV_ERR_UNRECOGNIZED_TORRENT);
    if (ts->getCoreId() == 0)
        return ZV_ERR_UNRECOGNIZED_TORRENT;
    const unsigned int n = engine()->getNumDownloads(ts->getCoreId());
    if (count != nullptr)
        *count = n;
    return ZV_OK;
}

#undef ZV_RECORD_OR
