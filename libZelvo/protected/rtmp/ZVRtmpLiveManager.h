#pragma once

#include <stdint.h>

#include <map>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "ZVAmf0.h"
#include "ZVAvc.h"
#include "ZVLiveMediaSource.h"
#include "ZVLivePiece.h"
#include "ZVRtmpMediaManagerBase.h"
#include "ZVRtmpUtil.h"

class ZVKillFlag;
class ZVNetCore;
class ZVStreamEncrypter;
class ZVTorrent;

// Plays a live transfer ("video/x-zelvo-live") to one RTMP viewer: takes the
// "onMetaData" values and the H.264 sequence header from the stream's header
// piece, starts at a key frame near the live end (or at the first live
// piece), plays the pieces in index order as they arrive, skips backfilled
// pieces, and re-times the source's messages so that they run from the
// stream time of the start piece.
//
// Core thread only; reads complete on disk threads and are re-posted here
// under the manager's address.
class ZVRtmpLiveManager : public ZVRtmpMediaManagerBase {
public:
    enum PieceState {
        IDLE = 0,
        NO_START_PIECE = 1,
        WAITING_FOR_TRACKER = 2,
        LOADING = 3,
        WAITING_FOR_PIECE = 5,
        // The stream's last piece has been played: nothing more will come.
        STREAM_ENDED = 6
    };

    ZVRtmpLiveManager(ZVNetCore& core, ZVTorrent& torrent, ZVStreamEncrypter* encrypter, bool startAtEnd,
                      long long startOffset, bool noDuration,
                      boost::shared_ptr<ZVRtmpMediaManagerListener> const& listener);
    ZVRtmpLiveManager(ZVNetCore& core, boost::shared_ptr<ZVLiveMediaSource> const& source, bool startAtEnd,
                      boost::shared_ptr<ZVRtmpMediaManagerListener> const& listener,
                      ZVMediaReadRetry const& retry = ZVMediaReadRetry());
    ~ZVRtmpLiveManager() override;

    void getNextFrame(bool resume) override;
    void seek(double ms) override;
    void pieceArrived(uint32_t piece) override;
    // Every live piece ends somewhere; playback goes on by index, so the
    // end of one needs nothing.
    void notifyEndPiece(uint32_t) override {}
    // The transfer has heard from its tracker: a viewer that started before
    // the live timing was known picks its start piece now.
    void notifyTracker() override;
    bool waitingForPieces() const override;

    uint32_t timestamp2Index(double ms) const;

    PieceState pieceState() const { return m_pieceState; }
    uint32_t pieceNumber() const { return m_pieceNum; }
    uint32_t startPiece() const { return m_startPiece; }
    int64_t startTime() const { return m_startTime; }
    int64_t timestampOffset() const { return m_timestampOffset; }
    bool keyFrameFound() const { return m_keyFrameFound; }
    uint32_t nextSection() const { return m_nextSection; }

private:
    struct ChannelTiming {
        explicit ChannelTiming(int64_t b = 0) : base(b), accumulated(0) {}
        int64_t base;
        int64_t accumulated;
        // Outgoing chunk stream -> accumulated value at its last message.
        std::map<uint8_t, int64_t> breakouts;
    };

    // Asks for the header piece and picks the start piece; called by the
    // constructor itself, not posted.
    void start() override;
    bool chooseStartPiece();
    void handleHeaderPiece(ZVResult result, const ZVByteRange& bytes);
    void readHeaderPiece(const ZVByteRange& bytes);
    boost::shared_ptr<ZVRtmp::Object> makeMetaData() const;
    boost::shared_ptr<ZVRtmp::Object> makeRtmpObject(const ZVLiveRtmpFrame& frame, int64_t* stamp);
    bool getNextChunk(ZVLiveChunk* chunk);
    void searchForKeyFrame();
    void keyFrameAt(uint32_t section);
    void loadPiece();
    // Moves playback up to the oldest piece still live when it is behind it.
    void catchUpWithTheWindow();
    void dataRead(boost::shared_ptr<ZVBuf> const& buf) override;
    void readAgain() override;
    void sendChunk(boost::shared_ptr<ZVRtmp::Object> const& message, int64_t stamp);
    void dropPiece();
    void resetDiskLoading();
    // Playback has reached the end of the stream: the player hears it (or,
    // when nothing could be played at all, gets the error).
    void endOfStream(const char* what);

    // The base's source, as the live source it is.
    ZVLiveMediaSource& m_live;
    // Set by the destructor: the header fetch's completion holds it, never
    // the manager, and drops a result that comes too late.
    boost::shared_ptr<ZVKillFlag> m_killFlag;
    bool m_keyFrameFound;
    bool m_initialized;
    PieceState m_pieceState;
    uint32_t m_pieceNum;
    // Since when the piece waited for has been missing while later ones came.
    int64_t m_waitingSinceUs = 0;
    // At least this long (or ten pieces) before a missing piece is given up.
    static constexpr int64_t SKIP_AFTER_US = 2000000;
    // Gives up the piece waited for when later ones have come for long
    // enough; true when the manager moved on.
    bool skipMissingPiece(uint32_t arrived);
    boost::shared_ptr<ZVBuf> m_pieceBytes;
    boost::shared_ptr<ZVLivePiece> m_piece;
    uint32_t m_nextSection;
    bool m_startAtEnd;
    bool m_metadataSent;
    bool m_sequenceHeaderSent;
    bool m_rebase;
    bool m_headerHandled;
    // A frame was asked for before the header piece arrived.
    bool m_frameWanted;
    bool m_videoNotAvc;
    uint32_t m_startPiece;
    int64_t m_startTime;
    int64_t m_baseTime;
    int64_t m_timestampOffset;
    std::map<uint8_t, int64_t> m_lastTimestamp;
    std::map<uint8_t, ChannelTiming> m_channels;
    ZVAmf0::DataPtr m_metadataName;
    ZVAmf0::DataPtr m_metadataObject;
    boost::shared_ptr<ZVRtmp::VideoData> m_sequenceHeader;
    boost::shared_ptr<ZVAvc::DecoderConfiguration> m_decoderConfiguration;
};
