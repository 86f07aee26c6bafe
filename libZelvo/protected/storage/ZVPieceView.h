#pragma once

#include "ZVBitField.h"

// What the code that only looks at a transfer's pieces sees of its store
// (a peer's requests checked against it, the pieces a peer is told of, the
// status page's counts): which verified pieces it holds and how large they
// are, never its writes, checks or files. The store implements it; the
// transfer hands it out, null until the store is open. Threads: as the
// store's own calls (hasPiece and getHave on any thread, the rest on the
// core thread).
class ZVPieceView {
public:
    virtual bool hasPiece(unsigned int piece) = 0;
    // A copy of the verified pieces.
    virtual ZVBitField getHave() = 0;
    virtual unsigned int getPieceLen(unsigned int piece) = 0;
    virtual unsigned int getNumPieces() = 0;
    virtual unsigned long long getTotalSize() = 0;
    virtual unsigned long long getAmountHave() = 0;

protected:
    // Never deleted through the view: its owner frees the store.
    ~ZVPieceView() = default;
};
