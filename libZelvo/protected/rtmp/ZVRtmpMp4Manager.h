#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVMp4Parser.h"
#include "ZVRtmpMediaManagerBase.h"
#include "ZVRtmpMp4ManagerMp4Data.h"

class ZVNetCore;
class ZVStreamEncrypter;
class ZVTorrent;

// Plays a transfer's MP4 file ("video/mp4": H.264 in "avc1", AAC in
// "mp4a") to one RTMP viewer while the transfer may still be downloading.
// It scans the top-level boxes for the movie box, jumping over every other
// box by its size, parses it, and reports ready with sendBWDone. The first
// frame request builds the frame table and sends "onMetaData"; every later
// one reads one frame out of the pieces, puts the FLV video or audio tag
// header in front (with the composition time of B-frames) and sends it,
// each codec configuration just before the first frame of its kind. Seeks
// land on the video key frame at or before the asked time. The end of the
// table ends the stream with sendComplete; a file it cannot play ends in
// onError.
//
// Core thread only; reads complete on disk threads and are re-posted here
// under the manager's address.
class ZVRtmpMp4Manager : public ZVRtmpMediaManagerBase {
public:
    typedef ZVRtmpMp4ManagerMp4Data Mp4Data;
    typedef Mp4Data::Frame Frame;

    enum class LoadState { None, Moov, Frames };
    enum class PieceState { Idle, Busy };

    // Largest sample that fits an RTMP message behind its 5-byte header.
    static const uint32_t MAX_SAMPLE_SIZE = 0xFFFFFF - 5;

    ZVRtmpMp4Manager(ZVNetCore& netCore, ZVTorrent& torrent, ZVStreamEncrypter* decrypter,
                     boost::shared_ptr<ZVRtmpMediaManagerListener> const& listener);
    ZVRtmpMp4Manager(ZVNetCore& netCore, boost::shared_ptr<ZVMediaPieceSource> const& source,
                     boost::shared_ptr<ZVRtmpMediaManagerListener> const& listener,
                     ZVMediaReadRetry const& retry = ZVMediaReadRetry());
    ~ZVRtmpMp4Manager() override;

    void getNextFrame(bool resume) override;
    void seek(double ms) override;
    void pieceArrived(uint32_t piece) override;

    // The moov scan's parser listener.
    int onStartBox(uint64_t size, std::string const& type);
    int onBox(boost::shared_ptr<ZVMp4Box>& box);

    // The FLV tag header in front of a frame: for video the frame type and
    // codec, NAL units and the composition time in ms; for audio AAC raw.
    static std::vector<char> get_payload_header(Frame::FrameType type, bool key,
                                                int32_t compositionMs = 0);

    LoadState loadState() const { return m_loadState; }
    uint64_t moovPosition() const { return m_moovPosition; }
    size_t frameCount() const { return m_frames.size(); }

private:
    // Scans the top-level boxes for the movie box.
    void start() override;
    void gotMoov();
    void loadPiece();
    void dataRead(boost::shared_ptr<ZVBuf> const& buf) override;
    void readAgain() override { loadPiece(); }
    void moovData(uint32_t length, boost::shared_ptr<ZVBuf>& buf);
    void frameData(uint32_t length, boost::shared_ptr<ZVBuf> const& buf);
    void loadFrame();
    void finishFrame();
    void sendMetaData();
    void sendRtmpObject(boost::shared_ptr<ZVRtmp::Object> const& message);
    void scanForKeyFrame(double ms);
    void resetDiskLoading();

    LoadState m_loadState;
    uint64_t m_boxStart;
    uint64_t m_readOffset;
    uint64_t m_moovPosition;
    boost::shared_ptr<ZVMp4ParserListener> m_parserListener;
    boost::shared_ptr<ZVMp4Parser> m_parser;
    boost::shared_ptr<ZVMp4MoovBox> m_moov;  // read, not yet taken over
    bool m_skipBox;                          // the scan jumps to m_boxStart
    const char* m_scanError;
    boost::shared_ptr<Mp4Data> m_mp4Data;
    bool m_initialized;
    Mp4Data::Frames m_frames;
    Mp4Data::Frames::iterator m_current;
    uint32_t m_remaining;
    uint32_t m_timestamp;
    std::vector<char> m_pending_frame;
    Frame::FrameType m_frameType;
    uint32_t m_audioCount;
    uint32_t m_videoCount;
    double m_basetime;
};
