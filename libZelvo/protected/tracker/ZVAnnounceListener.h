/*
 * Takes announce failures and the discovered address, but no successful replies; each call names
 * its transfer, so one listener can serve several.
 */
#pragma once

#include "ZVResult.h"

class ZVTorrent;

// Where a transfer's announce sequencer reports. Core thread.
class ZVAnnounceListener {
public:
    virtual ~ZVAnnounceListener() {}
    virtual void onTrackerError(ZVTorrent* torrent, const char* text, int code) = 0;
    virtual void onTrackerConnectFailure(ZVTorrent* torrent) = 0;
    virtual void onIpDiscovered(ZVTorrent* torrent, unsigned int address) = 0;
    virtual void onProxyHttpError(ZVTorrent* torrent, unsigned int status, ZVResult result) = 0;
};
