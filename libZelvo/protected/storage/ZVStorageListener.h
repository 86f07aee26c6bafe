#pragma once

#include "ZVResult.h"

// What a transfer hears from its storage: every completed piece write, with
// its result, on the core thread. A piece is stored only when result is ZV_OK.
class ZVStorageListener {
public:
    virtual ~ZVStorageListener() {}
    virtual void onPieceDone(ZVResult result, unsigned int piece) = 0;
    // The verified pieces waiting for their disk writes fell below the
    // storage's limit again: requests held back may go out.
    virtual void onWriteBacklogDrained() {}
    // Pieces held back for the ones being fetched across transfers may
    // begin now.
    virtual void onRoomForPieces() {}
};
