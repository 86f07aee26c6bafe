#pragma once

#include "ZVNetCore.h"  // before any other asio header: see the note there

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVHttpHandlerListener.h"
#include "ZVResult.h"
#include "ZVTorrentHash.h"
#include "ZVTrackerConn.h"

class ZVByteRange;
class ZVHttpHandler;
class ZVTrackerResponse;
struct ZVAnnounceRequest;

// One announce as an HTTP GET of the tracker's announce URL, the announce
// data in the query and a bencoded reply. Every exchange ends in exactly one
// of: onResponse; onError + onClose; onProxyHttpError + onClose;
// onConnectFailure + onClose (close tells the listener, once). Lives on one
// net core (the core thread for announces); every call and event happens
// there. The HTTP client goes through ZVNetCore::deleteLater, at the close or
// with us, and hears nothing of us meanwhile.
//
// Only the system's own packages ("extended") carry the system's keys and
// the local address; a body past MAX_BODY is refused, not collected.
class ZVHttpTrackerConn : public ZVTrackerConn {
public:
    enum class State {
        Created,     // sendRequest has not run
        Starting,    // inside the client's start: what it reports is sendRequest's result
        Connecting,  // the request waits for its connection
        Awaiting,    // the request went out; the reply is read until the close
        Closing      // the listener has been told the end; the client is let go
    };

    static constexpr uint32_t MAX_BODY = 256 * 1024;

    ZVHttpTrackerConn(ZVNetCore& core, const std::string& url, const ZVTorrentHash& hash,
                      const std::vector<char>& peerId, bool extended,
                      const boost::shared_ptr<ZVTrackerConnListener>& listener);
    ~ZVHttpTrackerConn() override;

    // The client's result: ZV_OK once connecting, or why the URL cannot be
    // used (then nothing is reported).
    ZVResult sendRequest(const ZVAnnounceRequest& request) override;

    // The announce URL with the query as far as it is built before connecting.
    const std::string& getRequestText() const { return m_request; }
    // The query keys sendRequest appends for these values (announce URL not included).
    static std::string queryFor(const ZVAnnounceRequest& request, bool extended);

    State state() const { return m_state; }
    static const char* stateName(State s);

    // From the client's adapter.
    void onConnect();
    ZVResult onContent(const ZVByteRange& data, uint32_t* consumed);
    void onInvalidResponse();
    void onInvalidRequest(uint32_t status);
    void onRedirectError();
    void onProxyHttpError(uint32_t status, ZVResult result);
    void onClose(const ZVByteRange& body);

    // Owned by the client, which may outlive us until its deferred delete:
    // the connection cuts it loose (detach) when it lets the client go.
    class HttpHandlerListener : public ZVHttpHandlerListener {
    public:
        explicit HttpHandlerListener(ZVHttpTrackerConn& conn) : m_conn(&conn) {}
        void detach() { m_conn = nullptr; }
        void onConnect() override
        {
            if (m_conn)
                m_conn->onConnect();
        }
        void onInvalidResponse() override
        {
            if (m_conn)
                m_conn->onInvalidResponse();
        }
        ZVResult onContent(const ZVByteRange& data, uint32_t* consumed) override;
        void onClose(const ZVByteRange& rest, ZVResult, const std::string&) override
        {
            if (m_conn)
                m_conn->onClose(rest);
        }
        void onInvalidRequest(uint32_t status) override
        {
            if (m_conn)
                m_conn->onInvalidRequest(status);
        }
        void onRedirectError() override
        {
            if (m_conn)
                m_conn->onRedirectError();
        }
        void onProxyHttpError(uint32_t status, ZVResult code) override
        {
            if (m_conn)
                m_conn->onProxyHttpError(status, code);
        }
        void onHeader(const std::string&, const std::string&) override {}

    private:
        ZVHttpTrackerConn* m_conn;   // null once the connection let the client go
    };

private:
    void setState(State s);
    // Moves to Closing, lets the client go and tells the listener once:
    // the reply for ZV_OK, onError for ZV_ERR_BAD_DATA, the proxy's refusal
    // for ZV_ERR_NETPROXY, onConnectFailure for ZV_ERR_CONNECTION_FAILED
    // (each of the last three followed by onClose); ZV_ERR_ABORTED tells
    // nobody. Nothing of ours is touched after the first listener call,
    // which may release us.
    void close(ZVResult why, const boost::shared_ptr<ZVTrackerResponse>& response = boost::shared_ptr<ZVTrackerResponse>());
    void releaseClient();

    State m_state;
    boost::shared_ptr<HttpHandlerListener> m_adapter;
    boost::shared_ptr<ZVHttpHandler> m_client;
    std::string m_request;
    // What the reply has shown so far: it decides the close's reason.
    bool m_error;
    uint32_t m_proxyStatus;
    ZVResult m_proxyResult;
    bool m_extended;
    // A proxy counts for this announce: only then is a 502 the proxy's.
    bool m_viaProxy;
    std::chrono::steady_clock::time_point m_sendTime;
};
