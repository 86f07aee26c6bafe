#pragma once

#include "ZVNetCore.h" // before any other asio header: see the note there

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ZVNetAddr.h"
#include "ZVResult.h"

// Resolves host names to IPv4 addresses on a thread of its own, so that no
// network thread blocks on a look-up. Each request gets a 64-bit id (from 1)
// and at most one answer, which carries the requested port in every address.
//
// Callbacks run on the resolver's thread with its mutex held: they must not
// call request or cancel of the same resolver, and should hand the result on
// to their owner's network core. A cancel that returns before the callback
// started guarantees it never runs; so does destroying the resolver.
class ZVDnsResolver : private boost::noncopyable {
public:
    typedef boost::function<void(ZVResult, const std::vector<ZVNetAddr>&)> Callback;

    ZVDnsResolver();
    // Stops the loop and joins the thread; pending requests get no callback.
    ~ZVDnsResolver();

    // Any thread. Throws ZVResultException when the look-up cannot be posted.
    uint64_t request(const std::string& host, unsigned short port, const Callback& callback);
    // Any thread; unknown or answered ids are ignored.
    void cancel(unsigned long long id);

    // Requests recorded and not yet answered.
    size_t pendingCount();

private:
    struct Request {
        Request() : canceled(false) {}
        bool canceled;
    };

    void threadLoop();
    void localRequest(uint64_t id, const std::string& host, unsigned short port, const Callback& callback);
    void handleResolve(uint64_t id, unsigned short port, const Callback& callback,
                       const boost::system::error_code& error, const boost::asio::ip::tcp::resolver::results_type& results);

    boost::shared_ptr<boost::thread> m_thread;
    boost::asio::io_context m_ioContext;
    boost::shared_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    boost::asio::ip::tcp::resolver m_resolver;
    boost::mutex m_mutex;
    uint64_t m_nextId;
    std::map<uint64_t, Request> m_requests;
};
