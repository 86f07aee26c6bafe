/*
 * Common ground for feeding media from a piece source to an RTMP listener. A read begun with
 * readFrom comes back through the callbacks given to the reader: data goes to dataRead, a retry to
 * readAgain, lasting trouble to fail. Messages leave through send, while complete and fail use
 * flags so that the listener is not told twice.
 */
#include "ZVRtmpMediaManagerBase.h"

#include <boost/bind/bind.hpp>

#include "ZVLog.h"
#include "ZVNetCore.h"

ZVRtmpMediaManagerBase::ZVRtmpMediaManagerBase(ZVNetCore& core, boost::shared_ptr<ZVMediaPieceSource> const& source,
                                               boost::shared_ptr<ZVRtmpMediaManagerListener> const& listener,
                                               ZVMediaReadRetry const& retry)
    : m_core(core),
      m_source(source),
      m_listener(listener),
      m_reader(core, *source, retry, this, [this](boost::shared_ptr<ZVBuf> const& buf) { dataRead(buf); },
               [this] { readAgain(); }, [this] { fail("storage reads keep failing"); }),
      m_failed(false),
      m_completed(false),
      m_burst(true)
{
}

ZVRtmpMediaManagerBase::~ZVRtmpMediaManagerBase()
{
    cancelReads();
}

void ZVRtmpMediaManagerBase::postStart()
{
    // Scheduled rather than called, since a derived constructor uses this before its object is
    // complete.
    m_core.schedImmediate(boost::bind(&ZVRtmpMediaManagerBase::start, this), this);
}

bool ZVRtmpMediaManagerBase::readFrom(uint64_t offset, uint32_t limit)
{
    // Even a read that must wait points the download at where we play.
    m_source->setSequentialStart(offset, m_burst);
    // The burst hint covers one read; derived code sets it again.
    m_burst = false;
    const ZVMediaReader::Start started = m_reader.readAt(offset, limit);
    if (started == ZVMediaReader::Start::BadLayout)
        fail("the layout does not hold the read position");
    // Also true after BadLayout, when fail has already run.
    return started != ZVMediaReader::Start::Waiting;
}

void ZVRtmpMediaManagerBase::cancelReads()
{
    m_reader.cancel();
    m_core.unschedule(this, true);
}

void ZVRtmpMediaManagerBase::send(boost::shared_ptr<ZVRtmp::Object> const& message,
                                  boost::posix_time::time_duration const& offset)
{
    listener()->send(message, offset);
}

void ZVRtmpMediaManagerBase::sendStartMarker(uint32_t ms)
{
    send(ZVRtmp::rawMessage<ZVRtmp::AudioData>(ZVRtmp::CHUNK_STREAM_AUDIO, ms, ZVByteRange()));
}

void ZVRtmpMediaManagerBase::complete(char const* what)
{
    if (m_completed)
        return;
    m_completed = true;
    if (ZVLog_logDebug)
        ZVLOG_OBJ_DEBUG(this, "%s", what);
    listener()->sendComplete();
}

void ZVRtmpMediaManagerBase::fail(char const* why)
{
    if (m_failed)
        return;
    // Set before the listener is told, so a repeated failure returns early.
    m_failed = true;
    ZVLOG_OBJ_ERROR(this, "%s", why);
    cancelReads();
    listener()->onError();
}
