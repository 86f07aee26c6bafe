#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "ZVProtocolThread.h"

class ZVCi;
class ZVCommand;
class ZVConnQueue;
class ZVHttpProtocolHandler;
class ZVProxySettings;
class ZVServiceAddresses;
class ZVTSQueue;

// The service thread: runs the commands of its queue one at a time in
// arrival order and ticks the transport at least once a second. Commands
// come from any thread; exchanges, the transport and their results live on
// this thread only.
class ZVHttpThread : public ZVProtocolThread {
public:
    // The facade's event queue, service-address table, proxy settings and
    // connection queue, all of which outlive the thread. Returns once the
    // thread runs.
    ZVHttpThread(const boost::shared_ptr<ZVTSQueue>& eventQueue, ZVServiceAddresses& addresses,
                 const ZVProxySettings* proxy, ZVConnQueue* connQueue);
    // The same pieces from a running facade (its engine exists).
    explicit ZVHttpThread(ZVCi& ci);
    // Quits after the commands queued so far, joins, frees the transport and
    // deletes unexecuted the commands queued after the quit.
    ~ZVHttpThread() override;

    // Any thread; the queue owns the command from here on.
    void addCommand(ZVCommand* command);
    // The transport, for its settings; touch it only before commands run or
    // from a command.
    ZVHttpProtocolHandler& handler() { return *m_handler; }

    void finish() override { m_finished = true; }
    void login(const std::string& user, const std::string& password, void* cookie) override;
    void disconnect() override;
    void kickoffProtocol(const boost::shared_ptr<ZVProtocol>& protocol) override;
    void iqSuccessResult(const char* text, int id, void* cookie) override;
    void iqErrorResult(int code, const char* text, int id, void* cookie) override;
    void httpResult(ZVHttpRequest* request, uint64_t serial, ZVResult result, const std::string& text,
                    ZVResult proxyResult) override;
    ZVServiceAddresses& serviceAddresses() override { return m_addresses; }
    void notifyProxyError(int status, ZVResult result) override;
    void relogin(const std::string& nodeId, const std::string& peerId, void* cookie) override;

private:
    void run();
    void execute(ZVCommand* command);

    boost::shared_ptr<ZVTSQueue> m_events;
    ZVServiceAddresses& m_addresses;
    boost::mutex m_mutex;
    boost::condition_variable m_cond;
    boost::thread m_thread;
    boost::shared_ptr<ZVHttpProtocolHandler> m_handler;
    boost::shared_ptr<ZVTSQueue> m_commands;
    bool m_finished;  // service thread only
    bool m_started;   // under m_mutex
};
