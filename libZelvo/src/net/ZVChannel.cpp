/*
 * Builds the range and shared-buffer writes on putn, putnFlush and flush. An empty put does
 * nothing, but an empty flushing put still flushes.
 */
#include "ZVChannel.h"

#include "ZVBuf.h"
#include "ZVByteRange.h"

ZVChannelListener::~ZVChannelListener() {}

ZVChannel::~ZVChannel() {}

ZVResult ZVChannel::put(const ZVByteRange& bytes)
{
    if (bytes.length == 0)
        return ZV_OK;
    return putn(bytes.data, bytes.length);
}

ZVResult ZVChannel::putFlush(const ZVByteRange& bytes)
{
    if (bytes.length == 0)
        return flush();
    return putnFlush(bytes.data, bytes.length);
}

ZVResult ZVChannel::putSharedFlush(const boost::shared_ptr<ZVBuf>& buf, uint32_t begin, uint32_t n)
{
    if (!buf || n == 0)
        return flush();
    // The range is not checked here: begin + n must lie within the buffer.
    return putnFlush(buf->data + begin, n);
}

bool ZVChannel::setReadPlace(const boost::shared_ptr<ZVBuf>&, uint32_t, uint32_t, uint32_t)
{
    return false;
}
