#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

class ZVBuf;

// A request's way to its connection. Called on the connection's thread; a
// connection that has gone makes every slot a no-op.
class ZVHttpReqListener {
public:
    virtual ~ZVHttpReqListener();

    // The answer has left the socket; with close the connection ends. The
    // request may be destroyed inside this call.
    virtual void onReqDone(bool close) = 0;
    // Queue bytes without sending them.
    virtual void onSendData(const std::vector<char>& bytes) = 0;
    virtual void onSendData(const boost::shared_ptr<ZVBuf>& buf) = 0;
    // Start sending what is queued.
    virtual void onFlushData() = 0;
    // Bytes still waiting in the socket's write queue.
    virtual unsigned long onDataQueued() = 0;
    virtual boost::shared_ptr<ZVHttpReqListener> clone() const = 0;
    virtual void updateLastStreamClose() = 0;
};
