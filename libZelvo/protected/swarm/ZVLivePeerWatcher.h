#pragma once

class ZVDownload;

// What a live stream's downloader tells about the peers that speak the
// live extension, for the part that asks them for the stream's layout (the
// live area's layout filler). Core thread.
class ZVLivePeerWatcher {
public:
    virtual ~ZVLivePeerWatcher() = default;
    // A live peer joins or leaves.
    virtual void enableLive(ZVDownload* download, bool on) = 0;
};
