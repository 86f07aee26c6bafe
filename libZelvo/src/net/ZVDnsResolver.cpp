/*
 * Looks up host names away from the caller's thread. request files a record under a new id and
 * posts the work to an io_context run by a single thread; localRequest starts the look-up there,
 * and handleResolve passes the IPv4 addresses to the callback on that same thread. The records in
 * m_requests, guarded by m_mutex, link these steps: a missing or canceled record ends the chain
 * without a callback.
 */
#include "ZVDnsResolver.h"

#include <boost/asio/placeholders.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <exception>

#include "ZVLog.h"
#include "ZVResultException.h"

// The work guard keeps run from returning while no request is pending. The thread starts in the
// body, once the members it uses are built.
ZVDnsResolver::ZVDnsResolver()
    : m_work(new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(m_ioContext.get_executor())), m_resolver(m_ioContext), m_nextId(1)
{
    m_thread.reset(new boost::thread(boost::bind(&ZVDnsResolver::threadLoop, this)));
}

// Handlers hold a bare pointer to the resolver, so the thread is joined before the members go. A
// callback must not destroy the resolver, as the thread would then join itself.
ZVDnsResolver::~ZVDnsResolver()
{
    m_work.reset();
    m_ioContext.stop();
    if (m_thread && m_thread->joinable())
        m_thread->join();
    // Completions not run yet are dropped with the loop, their callbacks uncalled.
}

void ZVDnsResolver::threadLoop()
{
    // run lets a handler's exception through and may be entered again without a restart, so one
    // failing handler does not end the thread.
    for (;;) {
        try {
            m_ioContext.run();
            ZVLOG_OBJ_DEBUG(this, "exiting DNS Resolver thread normally");
            return;
        } catch (const std::exception& e) {
            ZVLOG_OBJ_ERROR(this, "threadLoop got std::exception %s", e.what());
        } catch (...) {
            ZVLOG_OBJ_ERROR(this, "threadLoop got strange exception");
        }
    }
}

uint64_t ZVDnsResolver::request(const std::string& host, unsigned short port, const Callback& callback)
{
    boost::mutex::scoped_lock lock(m_mutex);
    const uint64_t id = m_nextId++;
    // Filed before the post, because localRequest drops any id without a record. If posting fails
    // the record is taken out again and the caller gets an exception, not a callback.
    m_requests[id] = Request();
    try {
        boost::asio::post(m_ioContext, boost::bind(&ZVDnsResolver::localRequest, this, id, host, port, callback));
    } catch (const std::exception& e) {
        ZVLOG_OBJ_ERROR(this, "failed to dispatch, got std::exception: %s", e.what());
        m_requests.erase(id);
        ZV_THROW("failed to dispatch request", ZV_FAILURE);
    } catch (...) {
        ZVLOG_OBJ_ERROR(this, "got strange exception");
        m_requests.erase(id);
        ZV_THROW("failed to dispatch request", ZV_FAILURE);
    }
    return id;
}

// Only marks the record; a look-up under way goes on and its result is discarded. Until then
// pendingCount still includes the request. An unknown or finished id is ignored.
void ZVDnsResolver::cancel(unsigned long long id)
{
    boost::mutex::scoped_lock lock(m_mutex);
    std::map<uint64_t, Request>::iterator it = m_requests.find(id);
    if (it != m_requests.end())
        it->second.canceled = true;
}

size_t ZVDnsResolver::pendingCount()
{
    boost::mutex::scoped_lock lock(m_mutex);
    return m_requests.size();
}

void ZVDnsResolver::localRequest(uint64_t id, const std::string& host, unsigned short port, const Callback& callback)
{
    boost::mutex::scoped_lock lock(m_mutex);
    std::map<uint64_t, Request>::iterator it = m_requests.find(id);
    if (it == m_requests.end())
        return;
    if (it->second.canceled) {
        // No look-up will follow, so nothing else would ever drop the record.
        m_requests.erase(it);
        return;
    }
    try {
        // The "http" service only serves the look-up; the port is ours.
        m_resolver.async_resolve(boost::asio::ip::tcp::v4(), host, "http",
                                 boost::asio::ip::tcp::resolver::address_configured, boost::bind(&ZVDnsResolver::handleResolve, this, id, port, callback,
                                                    boost::asio::placeholders::error,
                                                    boost::asio::placeholders::results));
        return;
    } catch (const std::exception& e) {
        ZVLOG_OBJ_ERROR(this, "DNS failure %s, got std::exception", e.what());
    } catch (...) {
        ZVLOG_OBJ_ERROR(this, "DNS failure, got strange exception");
    }
    // Reached only if starting the look-up threw: handleResolve will not run, so the record is
    // dropped and the failure reported here.
    m_requests.erase(id);
    try {
        callback(ZV_FAILURE, std::vector<ZVNetAddr>());
    } catch (...) {
        ZVLOG_OBJ_ERROR(this, "DNS callback threw for request %u", (unsigned int)id);
    }
}

void ZVDnsResolver::handleResolve(uint64_t id, unsigned short port, const Callback& callback,
                                  const boost::system::error_code& error,
                                  const boost::asio::ip::tcp::resolver::results_type& results)
{
    boost::mutex::scoped_lock lock(m_mutex);
    std::map<uint64_t, Request>::iterator it = m_requests.find(id);
    if (it == m_requests.end())
        return;
    // Read before the erase, which makes the iterator invalid.
    const bool canceled = it->second.canceled;
    m_requests.erase(it);
    if (canceled)
        return;
    std::vector<ZVNetAddr> addrs;
    if (!error) {
        for (const boost::asio::ip::tcp::resolver::results_type::value_type& entry : results) {
            const boost::asio::ip::tcp::endpoint ep = entry.endpoint();
            // Endpoints come back with the port of "http", 80; a request for port 8080 gets the
            // same address with 8080.
            if (ep.address().is_v4())
                addrs.push_back(ZVNetAddr(boost::asio::ip::tcp::endpoint(ep.address(), port)));
        }
    }
    // The callback runs with m_mutex held, so it cannot start once cancel has returned on another
    // thread. In turn it must not call request, cancel or pendingCount, which lock the same mutex.
    try {
        // A name without any IPv4 address is a failed look-up too.
        callback(error || addrs.empty() ? ZV_FAILURE : ZV_OK, addrs);
    } catch (...) {
        ZVLOG_OBJ_ERROR(this, "DNS callback threw for request %u", (unsigned int)id);
    }
}
