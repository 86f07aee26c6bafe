#pragma once

#include <cstdint>
#include <vector>

#include "ZVByteRange.h"

// One section of a live piece: a kind and a view of its data.
class ZVLiveChunk {
public:
    static constexpr uint32_t KIND_RTMP_FRAME = 1;
    static constexpr uint32_t KIND_UNKNOWN = 2;
    static constexpr uint32_t HEADER_SIZE = 6;
    // Fewer bytes than this cannot hold a section with a frame header in it.
    static constexpr uint32_t MINIMUM_SIZE = 10;

    ZVLiveChunk() : m_kind(KIND_UNKNOWN) {}
    // Parses one section from the start of bytes; *used gets its whole size.
    ZVLiveChunk(const ZVByteRange& bytes, unsigned long* used);

    uint32_t m_kind;
    ZVByteRange m_data;
};

// The data of a section of kind 1: one RTMP message with a compact header.
class ZVLiveRtmpFrame {
public:
    static constexpr uint32_t HEADER_SIZE = 10;

    explicit ZVLiveRtmpFrame(const ZVByteRange& bytes);

    // The byte when it is an RTMP message type (1..20, 22), else 255.
    static unsigned char messageType(unsigned char type);

    bool isAbsolute() const { return m_headerKind == 0; }
    // A video message whose first payload byte says key frame.
    bool isKeyFrame() const;

    uint32_t m_headerKind;
    uint32_t m_chunkStreamId;
    uint32_t m_timestamp;
    uint32_t m_messageType;
    uint32_t m_messageStreamId;
    ZVByteRange m_payload;
};

// A live piece as published by the source: a 25-byte header followed by
// sections. The piece keeps views into the bytes it was parsed from, so its
// owner keeps those bytes alive beside it.
class ZVLivePiece {
public:
    static constexpr uint32_t g_minimumHeaderSize = 25;
    static constexpr uint32_t FLAG_LAST = 1;
    static constexpr uint32_t FLAG_BACKFILLED = 2;

    explicit ZVLivePiece(const ZVByteRange& bytes);

    // The sections, parsed on the first call; throws on a malformed body.
    const std::vector<ZVLiveChunk>& chunks() const;

    bool isLast() const { return (m_flags & FLAG_LAST) != 0; }
    bool isBackfilled() const { return (m_flags & FLAG_BACKFILLED) != 0; }
    // Receivers drop a piece whose size field disagrees with what arrived:
    // registering it would put a wrong extent into the stream layout.
    bool sizeMatches(uint64_t received) const { return m_size == received; }

    uint8_t m_version;
    uint64_t m_streamOffset;
    uint64_t m_continuation;
    uint32_t m_size;
    uint32_t m_flags;
    mutable std::vector<ZVLiveChunk> m_chunks;
    mutable bool m_chunksParsed;
    ZVByteRange m_body;
};
