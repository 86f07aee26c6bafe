#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVConnQueue.h"
#include "ZVSockKillFlag.h"

class ZVSockBase;

// A socket's side of one connection-queue attempt. The queue holds it and
// posts connect() and cancel() to the socket's core; the socket may be gone
// by then, which the kill flag tells.
class ZVTcpSockConnectable : public ZVConnQueue::Connectable {
public:
    explicit ZVTcpSockConnectable(ZVSockBase& sock);
    ~ZVTcpSockConnectable() override;

    void connect() override;
    void cancel() override;
    void setTimer(const boost::posix_time::time_duration& delay, boost::function<void()> fn) override;
    ZVNetCore& getNetCore() override;

private:
    static void timerFired(void* sock, boost::function<void()> fn);

    ZVSockBase& m_sock;
    ZVNetCore& m_core;
    // The timer may outlive the socket and, held by the queue, the core too.
    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    boost::asio::deadline_timer m_timer;
    boost::shared_ptr<ZVSockKillFlag> m_killFlag;
};
