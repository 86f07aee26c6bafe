#pragma once

class ZVRtmpConn;

// An RTMP viewer as the transfer it plays sees it: told of every stored
// piece, of every live piece whose end is known (which may throw) and of
// the tracker's first live timing. The RTMP access wraps each connection it
// hands a transfer in one, so the transfer needs none of the RTMP classes;
// the transfer keeps the viewer, the viewer its connection. Core thread.
class ZVTransferViewer {
public:
    virtual ~ZVTransferViewer() = default;

    virtual void notifyStream(unsigned int piece) = 0;
    virtual void notifyEndPiece(unsigned int piece) = 0;
    virtual void gotTracker() = 0;
    // The live stream can give no more pieces: the viewer tells its player
    // the stream has ended, then goes.
    virtual void streamEnded() = 0;
    // Its player has played all it could and waits for pieces.
    virtual bool waitingForPieces() = 0;
    // The transfer stops and lets go of the viewer: the player hears that
    // its stream has ended, and the connection, which no longer plays
    // anything of the transfer, may outlive it to finish writing that.
    virtual void transferStopping() = 0;
    // The connection, for the engine's viewer reports (opaque here).
    virtual ZVRtmpConn& rtmpConn() = 0;
};
