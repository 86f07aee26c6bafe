#pragma once

#include <stdint.h>

#include <deque>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVFlv.h"
#include "ZVFlvTagParser.h"
#include "ZVRtmpMediaManagerBase.h"

class ZVNetCore;
class ZVStreamEncrypter;
class ZVTorrent;

// Plays a transfer's FLV file ("video/x-flv") to one RTMP viewer: reads the
// file piece by piece as the pieces arrive, finds the header's data offset
// and the first script data tag, then sends every tag in file order as one
// message with the tag's own timestamp. Seeks through the key frame index of
// the "onMetaData" tag, or, for a file without a usable one, through the
// key frames it finds by reading the tags. A seek sends the script data tag
// and the codecs' sequence headers first when the player has not had them.
// Ends the stream with sendComplete at the end of the file; a file it cannot
// read ends in onError.
//
// Core thread only; reads complete on disk threads and are re-posted here
// under the manager's address.
class ZVRtmpFlvManager : public ZVRtmpMediaManagerBase {
public:
    // FindingScriptTag also gathers the sequence headers that follow the
    // script data tag; FindingKeyFrame reads tags without sending them, to
    // find where a seek lands in a file without a key frame index.
    enum class State { ReadingHeader, FindingScriptTag, SendingTags, FindingKeyFrame };

    ZVRtmpFlvManager(ZVNetCore& core, ZVTorrent& torrent, ZVStreamEncrypter* encrypter,
                     boost::shared_ptr<ZVRtmpMediaManagerListener> const& listener);
    ZVRtmpFlvManager(ZVNetCore& core, boost::shared_ptr<ZVMediaPieceSource> const& source,
                     boost::shared_ptr<ZVRtmpMediaManagerListener> const& listener,
                     ZVMediaReadRetry const& retry = ZVMediaReadRetry());
    ~ZVRtmpFlvManager() override;

    void getNextFrame(bool resume) override;
    void seek(double ms) override;
    void pieceArrived(uint32_t piece) override;

    // The tag parser's listener.
    bool onTag(boost::shared_ptr<ZVFlv::Tag> const& tag);

    // (time in ms, file position of the key frame's tag) for a seek to `ms`;
    // throws ZVResultException when the metadata holds no usable index.
    std::pair<double, double> findFilePosition(double ms) const;

    State state() const { return m_state; }
    uint64_t readPosition() const { return m_readPos; }

private:
    // A place to play from: the key frame's time (ms) and the file position
    // of its tag.
    struct Point {
        uint32_t time;
        uint64_t position;
    };
    // A tag the decoders need before any frame: the first script data tag,
    // the AVC and the AAC sequence headers.
    struct ConfigTag {
        boost::shared_ptr<ZVFlv::Tag> tag;
        uint64_t position;
        unsigned kind;
    };

    void start() override;
    void initialized();
    unsigned configKind(ZVFlv::Tag const& tag) const;
    void indexTag(ZVFlv::Tag const& tag, uint64_t position);
    bool indexCovers(double ms);
    Point indexedPoint(double ms) const;
    void findKeyFrame(double ms);
    void playFrom(double time, uint64_t position);
    void loadPiece();
    void dataRead(boost::shared_ptr<ZVBuf> const& buf) override;
    void readAgain() override { loadPiece(); }
    void sendTag(boost::shared_ptr<ZVFlv::Tag> const& tag);
    void resetCursor();
    void resetDiskLoading();
    bool atEnd();

    boost::shared_ptr<ZVFlvTagParser> m_parser;
    boost::shared_ptr<ZVFlv::ScriptDataTag> m_metadata;
    State m_state;
    uint64_t m_readPos;
    uint32_t m_dataOffset;
    std::vector<char> m_header;
    std::deque<boost::shared_ptr<ZVFlv::Tag> > m_tags;
    // File position of the next tag the parser hands out (its previous tag
    // size field).
    uint64_t m_parsePos;
    std::vector<ConfigTag> m_config;
    unsigned m_configSent;  // kinds of configuration the player has had
    bool m_seekPending;     // a seek came before the script data tag was in
    double m_pendingMs;
    double m_findMs;  // the seek FindingKeyFrame looks for
    // What reading the file from its first tag on, without a gap, has shown:
    // the video key frames, audio points a second apart (for files without
    // video), how far it got and the latest time seen.
    std::vector<Point> m_keyFrames;
    std::vector<Point> m_audioPoints;
    bool m_sawVideo;
    uint64_t m_indexedTo;
    uint32_t m_indexedTime;
};
