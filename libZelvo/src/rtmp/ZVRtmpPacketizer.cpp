/*
 * Cuts an outgoing message into RTMP chunks and passes each to the listener, in order and before
 * send returns, as one buffer holding header and payload. The first chunk carries the full header,
 * the later ones a one byte header.
 */
#include "ZVRtmpPacketizer.h"

#include <boost/make_shared.hpp>

#include "ZVLog.h"

namespace {

const uint32_t ZV_RTMP_WRITER_DEFAULT_CHUNK_SIZE = 128;

} // namespace

ZVRtmpPacketizer::ZVRtmpPacketizer(const boost::shared_ptr<ZVRtmpPacketizerListener>& l)
    : chunkSize(ZV_RTMP_WRITER_DEFAULT_CHUNK_SIZE), listener(l)
{
}

void ZVRtmpPacketizer::send(const boost::shared_ptr<ZVRtmp::Object>& message)
{
    const unsigned long firstHeader = message->relative ? 8 : 12;
    if (ZVLog_logDebug) {
        ZVLOG_OBJ_DEBUG(this, "sending object: headerSize %u, id %d, timestamp %d, stream %u, %s",
                        static_cast<unsigned int>(firstHeader), static_cast<int>(message->objectId()),
                        static_cast<int>(message->timestamp), static_cast<unsigned int>(message->streamId),
                        message->dump().c_str());
    }
    const boost::shared_ptr<ZVBuf> body = message->emitBody();
    const unsigned long total = body->length;
    // A chunk size of 0 would keep the loop from advancing, so it counts as 1. It is read once, so
    // a change during the loop does not affect this message.
    const uint32_t step = chunkSize ? chunkSize : 1;
    const boost::shared_ptr<ZVBuf> firstChunkHeader = message->genHeader(firstHeader, total);
    // Continuation headers are all alike: build the one once.
    const boost::shared_ptr<ZVBuf> nextChunkHeader = total > step ? message->genHeader(1, 0) : firstChunkHeader;
    unsigned long pos = 0;
    // Runs at least once, so an empty body still goes out as a bare header. With total 300 and
    // step 128 the packets carry 128, 128 and 44 body bytes.
    do {
        const unsigned long n = total - pos < step ? total - pos : step;
        const ZVBuf& header = pos == 0 ? *firstChunkHeader : *nextChunkHeader;
        boost::shared_ptr<ZVBuf> chunk = boost::make_shared<ZVBuf>(header.length + n, static_cast<ZVBuf::CreateFlag>(ZVBuf::RESERVE_ONLY));
        chunk->put(header);
        chunk->putn(body->data + pos, n);
        listener->onPacket(chunk);
        pos += n;
    } while (pos < total);
}
