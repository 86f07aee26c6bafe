#pragma once

class ZVTorrent;

// What a local HTTP request needs of the stream that answers it with a
// transfer's file bytes (the plain transfer stream and the FLV pseudo-stream
// derive from it). The request owns the stream; the stream writes its answer
// through its ZVHttpStreamOutListener and lives on the server's net core.
class ZVHttpTransferStream {
public:
    // The kinds a request can attach (ZVHttpReq::startStream).
    // Fixed type: a request may name a kind this build does not know.
    enum StreamType : int {
        ZV_STREAM_FILE = 0,  // the transfer's first file, with byte ranges
        ZV_STREAM_FLV = 1    // an FLV file from a byte position
    };

    virtual ~ZVHttpTransferStream();

    // After each write of the connection's socket, with the bytes still
    // queued; true once the whole answer has been handed to the socket.
    virtual bool onBytesSent(unsigned int queued) = 0;
    // A piece of the stream's transfer has been stored.
    virtual void notifyPieceSaved(unsigned int piece) = 0;
    // The transfer being served; null until the stream has found it.
    virtual ZVTorrent* getTorrent() const = 0;
};
