#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVResult.h"

class ZVBuf;
class ZVByteRange;
class ZVHttpHandler;
class ZVNetAddr;
class ZVNetCore;
class ZVProxySettings;

// Fetches one URL with an HTTP GET for a caller that waits, with a time-out.
// Each call runs on a network core of its own, started and stopped by the
// call; nothing is shared between calls. Any thread but a network core's.
//
// ZV_OK comes with the whole body (decoded when gzip-encoded). An empty
// answer, a connection that fails before any body byte and a time-out give
// ZV_ERR_TIMEOUT; an error status, an invalid answer, a failed redirect, a
// refused proxy tunnel and a body cut short give ZV_FAILURE; a URL the
// client refuses gives its code (ZV_ERR_INVALID_URL). The body is empty
// unless the result is ZV_OK.
//
// addressCheck, when given, is asked on the net thread before every address
// a direct connection would reach (ZVHttpHandler::setAddressCheck); when it
// refused one and the fetch failed, the result is ZV_ERR_REST_DENIED.
typedef boost::function<bool(const ZVNetAddr&)> ZVBlockingHttpAddressCheck;
std::pair<ZVResult, std::vector<char> > ZVBlockingHttpRequest_getUrl(
    const std::string& url, const boost::posix_time::time_duration& timeout, const ZVProxySettings* proxy,
    const ZVBlockingHttpAddressCheck& addressCheck = ZVBlockingHttpAddressCheck());
// As above; the body is appended to out when out is given.
ZVResult ZVBlockingHttpRequest_getUrl(const char* url, ZVBuf* out, const boost::posix_time::time_duration& timeout,
                                      const ZVProxySettings* proxy,
                                      const ZVBlockingHttpAddressCheck& addressCheck = ZVBlockingHttpAddressCheck());

// One call's request: the private net core and the client on it. The
// listener side writes result and body under the caller's mutex.
class ZVBlockingHttpRequest : private boost::noncopyable {
public:
    // Throws ZVResultException "Failed to create ZVNetCore" (ZV_FAILURE).
    ZVBlockingHttpRequest(const std::string& url, const ZVProxySettings* proxy, boost::mutex& mutex,
                          boost::condition_variable& condition);
    // Releases the client on the net thread, then stops the net core. Never
    // with the caller's mutex held: the net thread may be waiting for it.
    ~ZVBlockingHttpRequest();

    // Before execute.
    void setAddressCheck(const ZVBlockingHttpAddressCheck& check) { m_addressCheck = check; }
    // Starts the GET; returns once it has been started.
    void execute();
    // Under the caller's mutex.
    bool isDone() const { return m_done; }
    ZVResult result() const { return m_result; }
    std::vector<char>& body() { return m_body; }

    // From the client's listener, on the net thread.
    void onConnect();
    void onFailure();
    void onProxyHttpError(uint32_t status, ZVResult code);
    void onHeader(const std::string& name, const std::string& value);
    void actualContentLength(uint32_t length);
    void onClose(const ZVByteRange& rest, ZVResult result, const std::string& text);

private:
    void localExecute();
    void localKill();
    // Caller's mutex held.
    void finish();

    boost::shared_ptr<ZVNetCore> m_core;
    boost::shared_ptr<ZVProxySettings> m_proxy;
    ZVResult m_result;
    std::vector<char> m_body;
    boost::mutex& m_mutex;
    boost::condition_variable& m_condition;
    bool m_done;
    boost::shared_ptr<ZVHttpHandler> m_handler;
    std::string m_url;
    // What the current answer announced and what arrived of it, so that a
    // body cut short is not taken for the whole.
    bool m_haveLength;
    uint64_t m_contentLength;
    bool m_haveActual;
    uint32_t m_actualLength;
    ZVBlockingHttpAddressCheck m_addressCheck;
};
