#pragma once

#include "ZVPeerTypeMap.h"

// What a transfer hears from its downloader. Core thread.
class ZVDownloadListener {
public:
    virtual ~ZVDownloadListener() {}
    virtual void onPieceDone(unsigned int index, const ZVPeerTypeMap* bytesByKind) = 0;
    virtual void onIoError() = 0;
    virtual void onPeerProgress(unsigned int perMille) = 0;
    virtual void onRenameFailure() = 0;
};
