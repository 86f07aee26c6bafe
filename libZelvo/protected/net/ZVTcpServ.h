#pragma once

#include <cstdint>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVTcpServListener.h"

class ZVKillFlag;
class ZVNetCore;
class ZVTcpSock;

// A listening TCP socket on one net core: each accepted connection becomes a
// ZVTcpSock handed to the listener, which attaches its own socket listener;
// then the socket starts its I/O and the next connection is accepted (once
// the listener lets it, when it held accepts).
// Constructed and used on the core's thread; owners hold it in a shared
// pointer and let go of it through release, so that an owner may drop it
// from inside its own onConn.
class ZVTcpServ : private boost::noncopyable {
public:
    static constexpr int BACKLOG = 128;
    // After an accept failed for lack of descriptors or buffers, or because
    // the peer gave up first, the server waits this long and accepts again.
    static constexpr unsigned int ACCEPT_RETRY_MS = 250;

    enum class State {
        Listening,  // accepting, or waiting to accept again after a passing failure
        Closing     // stopped by its owner or by a failure; nothing more is accepted
    };

    // Listens on the endpoint (address reuse on) with room for backlog
    // connections not yet accepted (the system caps it). Throws
    // ZVResultException.
    ZVTcpServ(ZVNetCore& core, const boost::asio::ip::tcp::endpoint& endpoint,
              const boost::shared_ptr<ZVTcpServListener>& listener, int backlog = BACKLOG);
    // Listens on 0.0.0.0 at the first port of [portLow, portHigh) that binds
    // (no address reuse); throws ZVResultException "could not bind to port in
    // range" when none does.
    ZVTcpServ(ZVNetCore& core, uint16_t portLow, uint16_t portHigh,
              const boost::shared_ptr<ZVTcpServListener>& listener);
    // Listens on bindAddress at the first port of [portFirst, portLast]
    // (both included) that binds, no address reuse; throws
    // ZVResultException "could not bind to port in range" when none does.
    ZVTcpServ(ZVNetCore& core, const boost::asio::ip::address& bindAddress, uint16_t portFirst, uint16_t portLast,
              const boost::shared_ptr<ZVTcpServListener>& listener);
    ~ZVTcpServ();

    // The local port; 0 when it cannot be read.
    uint16_t getPort();
    // Cancels the pending accept; nothing more is accepted. The owner asked
    // for it, so its listener hears nothing.
    void stop();
    // Takes no more connections until resumeAccepts: newcomers wait in the
    // kernel's backlog, completed and with their bytes. Meant for the
    // listener's onConn, when it has no room for the next one; called
    // elsewhere, an accept already under way may still bring one.
    void holdAccepts() { m_held = true; }
    // Accepts again (at once, unless stopped), after holdAccepts.
    void resumeAccepts();
    bool acceptsHeld() const { return m_held; }
    // Stops as stop() does and tells the listener onServerClose(reason), once in
    // the server's life; for an accept that failed beyond retrying.
    void close(ZVResult reason);
    State state() const { return m_state; }
    static const char* stateName(State s);
    // How an owner lets go of its server, from anywhere, even inside its
    // listener's onConn: the holder is emptied at once; when it held the
    // last reference, the server stops, forgets its listener and gives its
    // port back at once, and is freed by its core on the next turn, so no
    // call of its own returns into freed memory. Off the core's thread (a
    // core already stopped) the last reference drops where it is.
    static void release(boost::shared_ptr<ZVTcpServ>& holder);
    // Why the last failed accept failed; no error until one has.
    const boost::system::error_code& lastAcceptError() const { return m_lastAcceptError; }

private:
    void bindInRange(const boost::asio::ip::address& bindAddress, unsigned int portFirst, unsigned int portEnd);
    void startAccept();
    // Completions, through the kill-flag guard: the server lives and the
    // operation was not cancelled (a stopped server's pending accept is).
    void handleAccept(const boost::shared_ptr<ZVTcpSock>& sock, const boost::system::error_code& error);
    void handleRetry(const boost::system::error_code& error);
    static bool isTransient(const boost::system::error_code& error);
    // Logs old -> new with the server.
    void setState(State next);

    ZVNetCore& netCore;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::shared_ptr<ZVTcpServListener> listener;
    // Set by the destructor: a completion that comes after leaves the server alone.
    boost::shared_ptr<ZVKillFlag> m_killFlag;
    boost::asio::deadline_timer m_retryTimer;
    State m_state;
    // Set by holdAccepts: no accept is started until resumeAccepts.
    bool m_held;
    // An accept, or the wait before retrying one, is under way.
    bool m_accepting;
    boost::system::error_code m_lastAcceptError;
};
