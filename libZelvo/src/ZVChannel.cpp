/*
 * Forwards byte ranges to putn and putnFlush; an empty range skips the write, but putFlush still
 * calls flush() for it.
 */
#include "ZVChannel.h"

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
