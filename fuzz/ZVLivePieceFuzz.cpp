// Live pieces arrive from the HTTP source and from any swarm peer: any bytes
// must give a piece whose sections lie inside it, or ZVResultException, and
// never a loop that does not end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZVLivePiece.h"
#include "ZVResultException.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ZVByteRange bytes(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
    try {
        ZVLivePiece piece(bytes);
        const char* end = bytes.data + bytes.length;
        for (const ZVLiveChunk& chunk : piece.chunks()) {
            if (chunk.m_data.data < piece.m_body.data || chunk.m_data.data + chunk.m_data.length > end)
                abort();
            if (chunk.m_kind != ZVLiveChunk::KIND_RTMP_FRAME)
                continue;
            try {
                ZVLiveRtmpFrame frame(chunk.m_data);
                if (frame.m_chunkStreamId > 63 || frame.m_headerKind > 3)
                    abort();
                if (frame.m_payload.data + frame.m_payload.length > end)
                    abort();
                frame.isKeyFrame();
            } catch (const ZVResultException&) {
            }
        }
    } catch (const ZVResultException&) {
    }
    return 0;
}
