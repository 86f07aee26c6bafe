/*
 * Parses a live piece: a fixed header, then a body of sections laid end to end, where a section
 * may carry an RTMP frame. The header is read at construction and the sections only when first
 * asked for. Input that is too short throws at every level.
 */
#include "ZVLivePiece.h"

#include "ZVResultException.h"

ZVLiveChunk::ZVLiveChunk(const ZVByteRange& bytes, unsigned long* used)
    : m_kind(KIND_UNKNOWN)
{
    if (bytes.length < MINIMUM_SIZE)
        ZV_THROW("LiveSection missing header", ZV_FAILURE);
    m_kind = bytes.sub(0, 2).toUint16() == 1 ? KIND_RTMP_FRAME : KIND_UNKNOWN;
    // 64 bits: a length near 4 GiB must not wrap into a small section size.
    const uint64_t length = bytes.sub(2, 4).toUint32();
    // The whole section, header included, is reported through used, which is how chunks() finds
    // the start of the next one.
    const uint64_t whole = HEADER_SIZE + length;
    if (bytes.length < whole)
        ZV_THROW("LiveSection missing data", ZV_FAILURE);
    m_data = bytes.sub(HEADER_SIZE, static_cast<uint32_t>(length));
    if (used)
        *used = static_cast<unsigned long>(whole);
}

ZVLiveRtmpFrame::ZVLiveRtmpFrame(const ZVByteRange& bytes)
{
    if (bytes.length < HEADER_SIZE)
        ZV_THROW("LiveRtmpFrame missing header", ZV_FAILURE);
    const uint8_t first = bytes.toUint8();
    // The top two bits are the header kind and the low six the chunk stream: 0x44 gives kind 1 and
    // stream 4.
    m_headerKind = first >> 6;
    m_chunkStreamId = first & 63;
    m_timestamp = bytes.sub(1, 4).toUint32();
    m_messageType = messageType(static_cast<unsigned char>(bytes[5]));
    m_messageStreamId = bytes.sub(6, 4).toUint32();
    m_payload = bytes.sub(HEADER_SIZE, bytes.length - HEADER_SIZE);
}

unsigned char ZVLiveRtmpFrame::messageType(unsigned char type)
{
    // Types outside the accepted set, such as 0, 21 or 23, all become 255.
    if ((type >= 1 && type <= 20) || type == 22)
        return type;
    return 255;
}

bool ZVLiveRtmpFrame::isKeyFrame() const
{
    // Message type 9 is video, and frame type 1 in the top four bits of its first byte marks a key
    // frame: 0x17 passes, 0x27 does not.
    return m_messageType == 9 && m_payload.length > 0 && (m_payload.toUint8() >> 4) == 1;
}

ZVLivePiece::ZVLivePiece(const ZVByteRange& bytes)
    : m_chunksParsed(false)
{
    if (bytes.length < g_minimumHeaderSize)
        ZV_THROW("LivePiece missing header", ZV_FAILURE);
    m_version = bytes.toUint8();
    m_streamOffset = bytes.sub(1, 8).toUint64();
    m_continuation = bytes.sub(9, 8).toUint64();
    m_size = bytes.sub(17, 4).toUint32();
    m_flags = bytes.sub(21, 4).toUint32();
    m_body = bytes.sub(g_minimumHeaderSize, bytes.length - g_minimumHeaderSize);
}

const std::vector<ZVLiveChunk>& ZVLivePiece::chunks() const
{
    if (m_chunksParsed)
        return m_chunks;
    // Sections gather in a local vector, so a throw halfway leaves the cache empty and unmarked,
    // and the next call parses again.
    std::vector<ZVLiveChunk> found;
    uint64_t offset = 0;
    while (offset < m_body.length) {
        const uint32_t at = static_cast<uint32_t>(offset);
        unsigned long used = 0;
        found.push_back(ZVLiveChunk(m_body.sub(at, m_body.length - at), &used));
        offset += used;
    }
    m_chunks.swap(found);
    m_chunksParsed = true;
    return m_chunks;
}
