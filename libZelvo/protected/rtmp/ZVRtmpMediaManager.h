#pragma once

// The contract between an RTMP connection and the media manager that turns
// one transfer's content into timed RTMP messages for its player.
//
// The connection creates the manager when it binds itself to the transfer
// and holds it by a shared pointer; the manager keeps the connection's
// listener. Every call of both interfaces runs on the core network thread.
// Media messages go on message stream 1: "onMetaData" on chunk stream 4,
// video (and aggregates) on chunk stream 5, audio on chunk stream 6.

#include <stdint.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVRtmpUtil.h"

class ZVRtmpMediaManagerListener {
public:
    virtual ~ZVRtmpMediaManagerListener() {}
    // The manager has what it needs before playback can start.
    virtual void onInitialized() {}
    // The MP4 manager's way of saying the same.
    virtual void sendBWDone() = 0;
    // One complete message; `offset` is its time relative to the manager's
    // time base, or not_a_date_time for a message without a time of its own.
    virtual void send(boost::shared_ptr<ZVRtmp::Object> const& message,
                      boost::posix_time::time_duration const& offset) = 0;
    // The stream has ended: every message of the file has been handed over.
    virtual void sendComplete() = 0;
    // The manager cannot go on; the connection closes.
    virtual void onError() = 0;
    // Playback starts at a stream time other than 0 (milliseconds).
    virtual void onSeek(double ms) = 0;
};

class ZVRtmpMediaManager {
public:
    virtual ~ZVRtmpMediaManager() {}
    // Asks for the next message; true when playback resumes after a pause.
    // A manager that has it ready sends it before returning, otherwise it
    // sends it by itself once the data is there.
    virtual void getNextFrame(bool resume) = 0;
    // Moves playback to `ms` milliseconds from the start of the stream.
    virtual void seek(double ms) = 0;
    // The transfer has a new verified piece; a waiting manager reads again.
    virtual void pieceArrived(uint32_t piece) = 0;
    // The transfer has learned the last piece of a live stream.
    virtual void notifyEndPiece(uint32_t piece);
    // The transfer has its tracker's live timing; only a live stream's
    // manager waits for it.
    virtual void notifyTracker() {}
    // Playback waits for pieces that are not there (nothing else is left
    // to play); a manager that plays what it has, or waits on its player,
    // does not.
    virtual bool waitingForPieces() const { return false; }
};
