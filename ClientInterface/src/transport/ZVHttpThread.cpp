/*
 * Runs a thread that takes commands from a queue and drives the transport handler. A command is
 * executed with this object as its argument and calls back into it, and the calls that concern
 * exchanges are forwarded to m_handler. After each command, or after a second without one, the
 * handler gets a tick. Shutdown takes the same path: the destructor queues a quit command and
 * joins before it frees anything.
 */
#include "ZVHttpThread.h"

#include <exception>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "ZVCi.h"
#include "ZVCommand.h"
#include "ZVCoreMsg.h"
#include "ZVException.h"
#include "ZVHttpProtocolHandler.h"
#include "ZVLog.h"
#include "ZVQuitCommand.h"
#include "ZVTSQueue.h"

ZVHttpThread::ZVHttpThread(const boost::shared_ptr<ZVTSQueue>& eventQueue, ZVServiceAddresses& addresses,
                           const ZVProxySettings* proxy, ZVConnQueue* connQueue)
    : m_events(eventQueue), m_addresses(addresses), m_commands(new ZVTSQueue()), m_finished(false), m_started(false)
{
    ZVLOG_OBJ_INFO(this, "Starting ZVHttpThread");
    // Built before the thread starts, since run uses m_handler without checking it.
    m_handler.reset(new ZVHttpProtocolHandler(*this, *m_commands, *m_events, proxy, connQueue));
    // Held from before the thread starts until the wait releases it; run sets m_started under the
    // same mutex, so the notification cannot slip in between the test and the wait. The loop also
    // covers spurious wake-ups.
    boost::mutex::scoped_lock lock(m_mutex);
    m_thread = boost::thread(&ZVHttpThread::run, this);
    while (!m_started)
        m_cond.wait(lock);
}

ZVHttpThread::ZVHttpThread(ZVCi& ci)
    : ZVHttpThread(ci.getEventQueue(), ci.getServiceAddresses(), ci.getProxySettings(), &ci.connQueue())
{
}

ZVHttpThread::~ZVHttpThread()
{
    // m_finished belongs to the service thread, so the end is requested through the queue instead
    // of being set from here.
    m_commands->add(new ZVQuitCommand(nullptr));
    m_thread.join();
    // Freed explicitly while the command queue it was built on still exists: m_commands is
    // declared after m_handler and would otherwise be destroyed first.
    m_handler.reset();
    // The queue holds plain pointers, so whatever was added behind the quit command has to be
    // deleted one by one.
    while (void* left = m_commands->dequeueNoWait())
        delete static_cast<ZVCommand*>(left);
}

void ZVHttpThread::addCommand(ZVCommand* command)
{
    m_commands->add(command);
}

void ZVHttpThread::execute(ZVCommand* command)
{
    // Nothing thrown by a command (a URL or text it could not convert)
    // ends the thread: the command is lost, its exchange times out.
    try {
        command->Execute(*this);
    } catch (const ZVException& e) {
        ZVLOG_OBJ_ERROR(this, "service command failed: %s", e.toStr().c_str());
    } catch (const std::exception& e) {
        ZVLOG_OBJ_ERROR(this, "service command failed: %s", e.what());
    } catch (...) {
        ZVLOG_OBJ_ERROR(this, "service command failed");
    }
    // Reached after a throw as well, because the handlers above swallow it, so the command is
    // freed exactly once.
    delete command;
}

void ZVHttpThread::run()
{
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_started = true;
        m_cond.notify_all();
    }
    // Tested only between rounds: the round that runs the quit command still ticks once, then the
    // loop ends and leaves later commands in the queue.
    while (!m_finished) {
        void* next = m_commands->dequeueWaitTimed(boost::posix_time::seconds(1));
        if (next)
            execute(static_cast<ZVCommand*>(next));
        // The transport ends an exchange that throws with its failure; this
        // is the last line that keeps the thread (and the process) alive.
        try {
            m_handler->tick();
        } catch (const ZVException& e) {
            ZVLOG_OBJ_ERROR(this, "service tick failed: %s", e.toStr().c_str());
        } catch (const std::exception& e) {
            ZVLOG_OBJ_ERROR(this, "service tick failed: %s", e.what());
        } catch (...) {
            ZVLOG_OBJ_ERROR(this, "service tick failed");
        }
    }
}

void ZVHttpThread::login(const std::string& user, const std::string& password, void* cookie)
{
    m_handler->login(user, password, cookie);
}

void ZVHttpThread::disconnect()
{
    m_handler->forgetOldSession(std::string());
}

void ZVHttpThread::kickoffProtocol(const boost::shared_ptr<ZVProtocol>& protocol)
{
    m_handler->kickoffProtocol(protocol);
}

void ZVHttpThread::iqSuccessResult(const char*, int, void*)
{
    ZVLOG_OBJ_ERROR(this, "Iq message responses can only be made in XMPP protocols");
}

void ZVHttpThread::iqErrorResult(int, const char*, int, void*)
{
    ZVLOG_OBJ_ERROR(this, "Iq message responses can only be made in XMPP protocols");
}

void ZVHttpThread::httpResult(ZVHttpRequest* request, uint64_t serial, ZVResult result, const std::string& text,
                              ZVResult proxyResult)
{
    m_handler->httpResultIn(request, serial, result, text, proxyResult);
}

void ZVHttpThread::notifyProxyError(int status, ZVResult result)
{
    m_events->add(ZVCoreMsg_createNetProxyErr(status, result));
}

void ZVHttpThread::relogin(const std::string& nodeId, const std::string& peerId, void* cookie)
{
    m_handler->relogin(nodeId, peerId, cookie);
}
