#pragma once

#include <stdint.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVMediaPieceSource.h"
#include "ZVMediaReader.h"
#include "ZVRtmpMediaManager.h"
#include "ZVRtmpUtil.h"

class ZVNetCore;

// What the FLV, MP4 and live managers share: the core they run on, the
// transfer's pieces they read, the one read they have in flight (with its
// retries), the listener they play to, and the two ways playback ends, each
// reported once.
//
// Core thread only. Reads and their completions are filed under the
// manager's address, so cancelReads (and the destructor) take back
// everything posted on its behalf.
class ZVRtmpMediaManagerBase : public ZVRtmpMediaManager, private boost::noncopyable {
protected:
    ZVRtmpMediaManagerBase(ZVNetCore& core, boost::shared_ptr<ZVMediaPieceSource> const& source,
                           boost::shared_ptr<ZVRtmpMediaManagerListener> const& listener,
                           ZVMediaReadRetry const& retry);
    ~ZVRtmpMediaManagerBase() override;

    // What the manager does first. The FLV and MP4 managers post it
    // (postStart), so that the connection has finished wiring before it
    // hears anything from them.
    virtual void start() = 0;
    void postStart();
    // The bytes of the read in flight (never empty).
    virtual void dataRead(boost::shared_ptr<ZVBuf> const& buf) = 0;
    // A failed read may be tried again.
    virtual void readAgain() = 0;

    // A read is in flight or waits for its retry: nothing new starts.
    bool readBusy() const { return m_reader.reading() || m_reader.retryPending(); }
    // Points the download at `offset` (hurrying there after a start or a
    // seek) and reads from it when its piece is in; a layout that does not
    // hold the offset ends playback. False when the read waits for its piece.
    bool readFrom(uint64_t offset, uint32_t limit = UINT32_MAX);
    // Forgets the read in flight, its retry and whatever was posted for us.
    void cancelReads();

    // The listener, held for the call it makes: it may let go of us inside.
    boost::shared_ptr<ZVRtmpMediaManagerListener> listener() const { return m_listener; }
    void send(boost::shared_ptr<ZVRtmp::Object> const& message,
              boost::posix_time::time_duration const& offset = boost::posix_time::not_a_date_time);
    // The empty audio message that tells the player where playback now
    // starts (stream time in ms).
    void sendStartMarker(uint32_t ms);
    // The end of the stream, reported once until rearmed by a seek.
    void complete(char const* what);
    // Ends playback with onError, once; nothing more happens after it.
    void fail(char const* why);

    ZVNetCore& m_core;
    boost::shared_ptr<ZVMediaPieceSource> m_source;
    boost::shared_ptr<ZVRtmpMediaManagerListener> m_listener;
    ZVMediaReader m_reader;
    bool m_failed;     // onError was reported
    bool m_completed;  // sendComplete was reported
    bool m_burst;      // the next read asks the download to hurry
};
