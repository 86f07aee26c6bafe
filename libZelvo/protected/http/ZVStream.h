#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

class ZVStreamListener;

// An outgoing byte stream that answers one local HTTP request: the server
// registers its listener, starts the stream with the request's headers and
// reports after each write how much is still queued.
class ZVStream {
public:
    // What notifyBytesSent returns once the stream has ended and the request
    // is complete; any other value lets the request go on.
    static constexpr int ZV_STREAM_ENDED = 2;

    virtual ~ZVStream() {}
    virtual void start(const std::map<std::string, std::string>& headers) = 0;
    virtual int notifyBytesSent(uint32_t queued) = 0;
    virtual void registerListener(boost::shared_ptr<ZVStreamListener>& listener) = 0;
};
