/*
 * Records which pieces a peer has, from a whole bit field or single announcements, and reports
 * ZV_ERR_PEER_IS_SEED when peer and storage both have everything.
 */
#include "ZVDownload.h"

#include "ZVStorage.h"

ZVDownload::ZVDownload(ZVDownloader* downloader, ZVStorage* storage, unsigned int numPieces)
    : m_downloader(downloader), m_storage(storage), m_numPieces(numPieces), m_have(numPieces, nullptr),
      m_choked(true), m_interested(false), m_preferredBlockSize(16384)
{
}

ZVResult ZVDownload::seedCheck()
{
    if (isSeed() && m_storage != nullptr && m_storage->getHave().m_setCount >= m_numPieces)
        return ZV_ERR_PEER_IS_SEED;
    return ZV_OK;
}

ZVResult ZVDownload::gotHave(unsigned int index)
{
    if (index >= m_numPieces)
        return ZV_FAILURE;
    if (!m_have.isSet(index))
        m_have.set(index);
    return seedCheck();
}

ZVResult ZVDownload::gotBitField(const char* bytes, unsigned int length)
{
    // Rounded up to whole bytes: 10 pieces need (10 + 7) / 8 = 2. Another length fails and leaves
    // m_have unchanged.
    if (length != (m_numPieces + 7) / 8)
        return ZV_FAILURE;
    m_have = ZVBitField(m_numPieces, bytes);
    return seedCheck();
}
