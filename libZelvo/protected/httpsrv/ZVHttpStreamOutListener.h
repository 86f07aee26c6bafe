#pragma once

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

class ZVBuf;
class ZVHttpTransferStream;
class ZVTorrent;
class ZVTorrentHash;

// A transfer stream's way to its request (and through it to the server's
// owner). Called on the server's net core.
class ZVHttpStreamOutListener {
public:
    virtual ~ZVHttpStreamOutListener();

    // The transfer with this info hash, or null.
    virtual ZVTorrent* onTorrentLookup(const ZVTorrentHash& hash) = 0;
    // The stream starts / ends serving the transfer (null: none was found).
    virtual void onAssignTorrent(ZVHttpTransferStream* stream, ZVTorrent* torrent) = 0;
    virtual void onClosing(ZVHttpTransferStream& stream, ZVTorrent* torrent) = 0;
    // Answers the request completely; the request releases the stream
    // inside this call, so the stream touches nothing of itself after it.
    virtual void onRespond(unsigned int status, const std::string& contentType, const std::vector<char>& body) = 0;
    // Appends the buffer to the connection's write queue and starts sending.
    virtual void onPutFlush(const boost::shared_ptr<ZVBuf>& buf) = 0;
    // Appends the bytes without sending.
    virtual void onPut(const std::vector<char>& bytes) = 0;
    // The answer cannot go on (its head has gone out): the connection is
    // closed, so the player sees a short answer instead of waiting for ever.
    // The request releases the stream inside this call.
    virtual void onAbort() = 0;

    // Whether the connection stays open for the client's next request once
    // this answer is complete (the answer's head says so).
    virtual bool keepsConnection() const { return false; }
    // The client asked for the head alone (HEAD): the answer's head is the
    // one a GET gets, and no body follows it.
    virtual bool headOnly() const { return false; }

    // The bytes of a NUL-terminated text (none for null), or of a vector.
    void onPutFlush(const char* text);
    void onPutFlush(const std::vector<char>& bytes);
};
