#pragma once

#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

class ZVHttpStreamOutListener;
class ZVHttpTransferStream;
class ZVNetCore;
class ZVTorrent;
class ZVTorrentHash;

// What the server's owner gives the transfer streams of the local HTTP
// server: the transfer lookup, the start and end of streaming, and the
// streams themselves, so that the HTTP side needs none of the stream
// classes. Called on the server's net core.
class ZVHttpStreamServices {
public:
    virtual ~ZVHttpStreamServices();

    virtual ZVTorrent* onTorrentLookup(const ZVTorrentHash& hash) = 0;
    virtual void onAssignTorrent(ZVHttpTransferStream* stream, ZVTorrent* torrent) = 0;
    virtual void onClosingStream(ZVHttpTransferStream& stream, ZVTorrent* torrent) = 0;

    // A new stream of the given kind (ZVHttpTransferStream::StreamType) for
    // the request's path, parameters and headers; hash and key come from a
    // deferred hand-over and are empty otherwise. Null, or a thrown
    // exception, when the request cannot be served that way.
    virtual boost::shared_ptr<ZVHttpTransferStream> createStream(
        int type, const std::string& url, const std::map<std::string, std::string>& params,
        const std::map<std::string, std::string>& headers, ZVNetCore& core,
        const boost::shared_ptr<ZVHttpStreamOutListener>& listener, const std::string& hash,
        const std::string& key) = 0;
};
