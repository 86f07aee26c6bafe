#pragma once

#include <cstdint>

class ZVTorrent;
class ZVTorrentHash;
class ZVUrlParser;

// The RTMP server's owner (the engine's server).
class ZVRtmpServerListener {
public:
    virtual ~ZVRtmpServerListener();
    // Core thread: stores through active whether a transfer with this hash is
    // registered and running, and through torrent that transfer (used only
    // when active is true).
    virtual void onTorrentLookup(const ZVTorrentHash& hash, ZVTorrent** torrent, bool* active) = 0;
    // Core thread: a connection asks to open the package its connect URL
    // names. The URL lives only for the call; the owner answers later, from
    // any thread, with ZVRtmpServer::sendRtmpResponse(requestId, ...).
    virtual void onPackageUrl(uint64_t requestId, ZVUrlParser& url) = 0;
};
