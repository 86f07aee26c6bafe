/*
 * Builds the record of one transfer, giving a fixed starting value to what the caller does not
 * pass, and supplies the clock that stamps it. The fields are public, so later changes can be made
 * on them directly.
 */
#include "ZVTransferState.h"

#include <chrono>

// m_completed starts as a copy of m_created, so both hold the same instant at first. Members are
// initialised in the order the class declares them, so m_created must stay declared before
// m_completed.
ZVTransferState::ZVTransferState(const std::wstring& counterpart, const std::wstring& packageName,
                                 const boost::filesystem::wpath& path, const std::wstring& description,
                                 uint32_t downloadPerMille, uint32_t uploadPerMille, uint32_t sizeKB,
                                 uint32_t packagingPercent, ZVTransferDirection direction, ZVTransferStates state,
                                 bool downloadedOnce, uint32_t torrentNumber, uint32_t transferId)
    : m_torrentNumber(torrentNumber), m_transferId(transferId), m_counterpart(counterpart), m_path(path),
      m_description(description), m_packagingPercent(static_cast<int32_t>(packagingPercent)),
      m_downloadProgress(downloadPerMille), m_uploadProgress(uploadPerMille), m_size(sizeKB),
      m_created(ZVGetCurrentDateTime()), m_completed(m_created), m_direction(direction), m_state(state),
      m_sendType(0), m_downloadedOnce(downloadedOnce), m_forwarded(false), m_fromPlugin(false),
      m_sendToWeb(false), m_downloadCount(-1), m_premium(false), m_waitingForData(0), m_mailRetries(0),
      m_keep(false), m_bitTorrent(false), m_expired(false), m_queued(false), m_errorCode(static_cast<ZVResult>(-1)),
      m_packageName(packageName), m_startedByRest(false)
{
}

ZVTransferState::~ZVTransferState() {}

void ZVTransferState::SetMessage(const std::wstring& subject, const std::wstring& message)
{
    m_subject = subject;
    m_message = message;
}

double ZVGetCurrentDateTime()
{
    using namespace std::chrono;
    // Converting to seconds in a double keeps the part below one second: 1500 ms gives 1.5.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
