#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "ZVKillFlag.h"

// A completion handler that runs only while the object that started it
// lives. It holds the object's kill flag (never the object), takes the
// flag's mutex for its whole run, and drops the call when the flag is set or
// when the first argument says the operation was cancelled (asio's
// operation_aborted); otherwise it forwards every argument unchanged.
//
//     m_timer.async_wait(ZVKillFlag_guard(m_killFlag,
//         boost::bind(&ZVPinger::onTimer, this, boost::asio::placeholders::error)));
//
// The handler itself then needs no check of its own: when it runs, `this`
// is alive and the operation was not cancelled.
template <class Handler>
class ZVKillGuard {
public:
    ZVKillGuard(const boost::shared_ptr<ZVKillFlag>& flag, Handler handler)
        : m_flag(flag), m_handler(std::move(handler))
    {
    }

    template <class... Args>
    void operator()(Args&&... args)
    {
        boost::recursive_mutex::scoped_lock lock(m_flag->mutex);
        if (m_flag->killed || cancelled(args...))
            return;
        m_handler(std::forward<Args>(args)...);
    }

private:
    static bool cancelled() { return false; }
    template <class... Rest>
    static bool cancelled(const boost::system::error_code& ec, const Rest&...)
    {
        return ec == boost::asio::error::operation_aborted;
    }
    template <class First, class... Rest>
    static bool cancelled(const First&, const Rest&...)
    {
        return false;
    }

    boost::shared_ptr<ZVKillFlag> m_flag;
    Handler m_handler;
};

template <class Handler>
ZVKillGuard<typename std::decay<Handler>::type> ZVKillFlag_guard(const boost::shared_ptr<ZVKillFlag>& flag,
                                                                Handler&& handler)
{
    return ZVKillGuard<typename std::decay<Handler>::type>(flag, std::forward<Handler>(handler));
}
