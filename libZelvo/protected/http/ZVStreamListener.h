#pragma once

#include <boost/shared_ptr.hpp>

class ZVBuf;

// The local server's side of a ZVStream: where the stream's bytes go.
class ZVStreamListener {
public:
    virtual ~ZVStreamListener() {}
    // Writes the bytes to the local connection and flushes them.
    virtual void onSendData(const boost::shared_ptr<ZVBuf>& data) = 0;
    virtual void onDataQueued() = 0;
    // The stream has ended; the server drops it and completes the request.
    virtual void onClose() = 0;
};
