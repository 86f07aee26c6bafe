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
struct ZVAnnounceRequest;

// One announce as an HTTP GET of the tracker's announce URL, the announce
// data in the query and a bencoded reply. Every exchange ends in exactly one
// of: onResponse; onError + onClose; onProxyHttpError + onClose;
// onConnectFailure + onClose. Lives on one net core (the core thread for
// announces); every call and event happens there.
//
// Only the system's own packages ("extended") carry the system's keys and
// the local address; a body past MAX_BODY is refused, not collected.
class ZVHttpTrackerConn : public ZVTrackerConn {
public:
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

    // From the client's adapter.
    void onConnect();
    ZVResult onContent(const ZVByteRange& data, uint32_t* consumed);
    void onInvalidResponse();
    void onInvalidRequest(uint32_t status);
    void onRedirectError();
    void onProxyHttpError(uint32_t status, ZVResult result);
    void onClose(const ZVByteRange& body);

    class HttpHandlerListener : public ZVHttpHandlerListener {
    public:
        explicit HttpHandlerListener(ZVHttpTrackerConn& conn) : m_conn(conn) {}
        void onConnect() override { m_conn.onConnect(); }
        void onInvalidResponse() override { m_conn.onInvalidResponse(); }
        ZVResult onContent(const ZVByteRange& data, uint32_t* consumed) override
            { return m_conn.onContent(data, consumed); }
        void onClose(const ZVByteRange& rest, ZVResult, const std::string&) override { m_conn.onClose(rest); }
        void onInvalidRequest(uint32_t status) override { m_conn.onInvalidRequest(status); }
        void onRedirectError() override { m_conn.onRedirectError(); }
        void onProxyHttpError(uint32_t status, ZVResult code) override { m_conn.onProxyHttpError(status, code); }
        void onHeader(const std::string&, const std::string&) override {}

    private:
        ZVHttpTrackerConn& m_conn;   // the connection owns the client, the client owns this
    };

private:
    boost::shared_ptr<ZVHttpHandler> m_client;
    std::string m_request;
    bool m_error;
    uint32_t m_proxyStatus;
    ZVResult m_proxyResult;
    bool m_extended;
    // A proxy counts for this announce: only then is a 502 the proxy's.
    bool m_viaProxy;
    // Set while the client starts: what it reports then is answered by
    // sendRequest's result alone.
    bool m_starting;
    std::chrono::steady_clock::time_point m_sendTime;
};
