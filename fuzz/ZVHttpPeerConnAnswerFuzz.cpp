// What an HTTP/CDN source answers decides what reaches storage: whatever the
// bytes, an answer is taken only when it is exactly the range asked for, and
// the HEAD size check accepts only the published size or no size at all.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVBufChain.h"
#include "ZVByteRange.h"
#include "ZVHttpPacket.h"
#include "ZVHttpPacketListener.h"
#include "ZVHttpPeerConn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9)
        return 0;
    // The first bytes choose the range asked for and the published size.
    const uint64_t first = (static_cast<uint64_t>(data[0]) << 16) | (static_cast<uint64_t>(data[1]) << 8) | data[2];
    const uint32_t length = 1 + ((static_cast<uint32_t>(data[3]) << 8) | data[4]);
    const uint64_t published = (static_cast<uint64_t>(data[5]) << 24) | (static_cast<uint64_t>(data[6]) << 16) |
                               (static_cast<uint64_t>(data[7]) << 8) | data[8];
    const std::string in(reinterpret_cast<const char*>(data) + 9, size - 9);

    ZVHttpPacket response(boost::shared_ptr<ZVHttpPacketListener>(), false);
    ZVBufChain chain;
    chain.put(ZVByteRange(in.data(), static_cast<uint32_t>(in.size())));
    uint32_t consumed = 0;
    if (response.parseStream(chain, &consumed) == ZV_PARSE_DONE) {
        std::string why;
        if (ZVHttpPeerConn::rangeAnswerMatches(response, first, length, &why)) {
            if (response.getResultCode() != 206 || response.body.length != length)
                __builtin_trap();
        } else if (why.empty()) {
            __builtin_trap();
        }
    }
    long long advertised = 0;
    const std::string contentLength = response.getHeader("Content-Length");
    if (ZVHttpPeerConn::headSizeMatches(contentLength, published, &advertised) && advertised != -1 &&
        static_cast<uint64_t>(advertised) != published)
        __builtin_trap();
    if (ZVHttpPeerConn::headSizeMatches(in, published, &advertised) && advertised != -1 &&
        static_cast<uint64_t>(advertised) != published)
        __builtin_trap();
    return 0;
}
