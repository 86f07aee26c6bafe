#pragma once

#include <cstddef>

#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"
#include "ZVByteRange.h"

struct z_stream_s;

// Writes a gzip member (RFC 1952: fixed 10-byte header, raw deflate data,
// CRC-32 and length) or, without gzip, the bare raw deflate stream. Empty
// pointer when the compressor cannot be set up.
boost::shared_ptr<ZVBuf> ZVZStream_deflate(const ZVByteRange& data, int level, bool gzip);

// Inflates one whole gzip member, such as an HTTP body sent with gzip content
// encoding. The header's optional fields are skipped; the trailer's CRC-32 and
// length must match what was inflated. The output is capped, since the bytes
// usually come from the network and a tiny member can expand without bound.
class ZVZStream {
public:
    // Larger than any body the engine fetches compressed (feeds, service
    // answers); a member expanding past it is refused.
    static const size_t ZV_ZSTREAM_DEFAULT_MAX_OUTPUT = 64u * 1024 * 1024;

    explicit ZVZStream(size_t maxOutput = ZV_ZSTREAM_DEFAULT_MAX_OUTPUT);
    ~ZVZStream();

    // The inflated bytes of the member in data, or an empty pointer on any
    // failure: not gzip, a reserved flag, a cut header, corrupt or truncated
    // deflate data, a trailer that does not match, output past the cap. The
    // member must be handed over whole in one call; every later call gives an
    // empty pointer.
    boost::shared_ptr<ZVBuf> inflate(const char* data, unsigned length);

    size_t maxOutput() const { return m_maxOutput; }
    // The last inflate stopped because the output would have passed the cap.
    bool exceeded() const { return m_exceeded; }

private:
    ZVZStream(const ZVZStream&) = delete;
    ZVZStream& operator=(const ZVZStream&) = delete;

    boost::shared_ptr<z_stream_s> m_stream;
    size_t m_maxOutput;
    bool m_used;
    bool m_exceeded;
};
