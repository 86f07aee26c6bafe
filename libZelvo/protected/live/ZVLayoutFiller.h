#pragma once

#include <cstdint>
#include <map>

#include <boost/function.hpp>

#include "ZVLivePeerWatcher.h"

class ZVBitField;
class ZVDownload;
class ZVLiveStreamLayout;
class ZVNetCore;

// Asks the live peers of a transfer for the sizes of pieces whose place in
// the stream it does not know yet: first around the newest pieces (head
// mode, a tick every second), then window by window back from the newest
// piece to the oldest one still wanted (a tick every ten seconds). One
// question per tick, to the peer asked longest ago, and to no peer more often
// than it accepts. Core thread only; its timer is tagged with the
// filler and goes with it.
class ZVLayoutFiller : public ZVLivePeerWatcher {
public:
    static constexpr unsigned int WINDOW = 256;
    static constexpr unsigned int HEAD_INTERVAL_MS = 1000;
    static constexpr unsigned int NORMAL_INTERVAL_MS = 10000;
    // Least time between two questions to one peer.
    static constexpr int64_t PEER_INTERVAL_US = 6000000;

    // The piece the stream is publishing now (0xFFFFFFFF while unknown).
    typedef boost::function<unsigned int()> LiveEdge;

    ZVLayoutFiller(ZVLiveStreamLayout* layout, ZVNetCore& netCore, const LiveEdge& liveEdge = LiveEdge());
    ~ZVLayoutFiller() override;

    // A live peer joins (its first question goes at once) or leaves.
    void enableLive(ZVDownload* download, bool on) override;
    void tick();
    unsigned int tickInterval() const { return m_headMode ? HEAD_INTERVAL_MS : NORMAL_INTERVAL_MS; }
    void sendRequest(ZVDownload* download);
    void sendHeadRequest(ZVDownload* download);
    void sendNormalRequest(ZVDownload* download);

    bool headMode() const { return m_headMode; }
    unsigned int cursor() const { return m_cursor; }
    std::size_t peerCount() const { return m_asked.size(); }

    // Where the head window ends: the newest piece known or being published.
    unsigned int headIndex() const;

private:
    void ask(ZVDownload* download, unsigned int first, const ZVBitField& known);

    ZVLiveStreamLayout* m_layout;
    ZVNetCore& m_netCore;
    LiveEdge m_liveEdge;
    std::map<ZVDownload*, int64_t> m_asked;
    bool m_headMode;
    unsigned int m_cursor;
    unsigned int m_counter;
};
