#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVResult.h"

class ZVHttpHandler;
class ZVHttpRequestHttpHandlerListener;
class ZVHttpRequestTriggers;
class ZVNetAddr;
class ZVProxySettings;
class ZVScheduler;
class ZVTSQueue;

// How a request's outcome is delivered. The channel loader uses the unnamed
// value 4, which is delivered like 0 to 2.
enum ZVHttpRequestType : int32_t {
    httpMail = 0,
    httpBugReport = 1,
    httpUpgrade = 2,
    httpProtocol = 3
};

// One HTTP request of the client interface and the service client: GET
// without body and parts, POST of the raw body when there is one, else a
// multipart/form-data POST of the parts. Filled and sent on its owner's
// thread; the exchange runs on the scheduler's network thread; the one
// outcome is posted into the queue given at construction (a
// ZVHttpResultCommand for httpProtocol, a ZV_MSG_HTTP_RESULT event for the
// other kinds, each followed by a proxy error record when the proxy failed).
// The owner reads the response fields only after taking that outcome, and
// destroys the request on any thread but the scheduler's.
class ZVHttpRequest : private boost::noncopyable {
public:
    // Answer bodies beyond this end the exchange with ZV_ERR_BAD_DATA.
    static const uint32_t DEFAULT_MAX_BODY = 4u * 1024 * 1024;

    ZVHttpRequest(void* cookie, ZVHttpRequestType type, const std::string& url, ZVTSQueue& queue,
                  const ZVProxySettings* proxy, ZVHttpRequestTriggers* triggers, int priority);
    ~ZVHttpRequest();

    void setBody(const ZVByteRange& body);
    // Takes the text without a copy (a package envelope may be megabytes).
    void setBody(std::string&& body) { m_bodyText = std::move(body); }
    void addHeaderLine(const std::string& line);
    void setMsgId(const std::string& id) { msgId = id; }
    const std::string& getMsgId() const { return msgId; }
    void dumpOnError() { dumpLogOnError = true; }
    void setMaxBodySize(uint32_t bytes) { m_maxBody = bytes; }
    // The whole exchange ends with ZV_ERR_TIMEOUT when it has not ended
    // after ms (0: only the connection and idle time-outs); set before send.
    void setTimeoutMs(uint32_t ms) { m_timeoutMs = ms; }
    // Asked on the network thread for every address the request would
    // connect to directly (redirects too), right before the connect; when it
    // refused one and the request failed, the outcome is ZV_ERR_REST_DENIED.
    // Set before send.
    typedef boost::function<bool(const ZVNetAddr&)> AddressCheck;
    void setAddressCheck(const AddressCheck& check) { m_addressCheck = check; }
    void addFieldSection(const std::string& name, const std::string& value);
    void addFieldSectionBuf(const std::string& name, const ZVByteRange& value);
    ZVResult addAttachmentSection(const std::string& name, const boost::filesystem::wpath& path,
                                  const std::string& fileName,
                                  const std::map<std::string, boost::shared_ptr<ZVBuf> >& attributes);
    void send(ZVScheduler* scheduler);
    std::string debugDump() const;

    // Process-wide, never reused: outcomes are matched to requests by it,
    // since an address may be taken again by a later request.
    uint64_t serial() const { return m_serial; }
    ZVHttpRequestType getType() const { return type; }
    const std::string& getUrl() const { return url; }
    const ZVBuf* getReturnText() const { return m_returnText.get(); }
    uint32_t getHttpErrorCode() const { return httpErrorCode; }
    const std::string& getBody() const { return m_bodyText; }

    // The multipart boundary for these sections.
    static std::string generateSeparator(const std::vector<boost::shared_ptr<ZVBuf> >& sections);
    // The form body of the sections with that boundary.
    static std::string formBody(const std::vector<boost::shared_ptr<ZVBuf> >& sections, const std::string& boundary);

    // From the listener, on the network thread.
    void onInvalidResponse();
    ZVResult onContent(const ZVByteRange& range, uint32_t* consumed);
    void onClose(const ZVByteRange& rest, ZVResult result, const std::string& text, uint32_t actualLength);
    void onInvalidRequest(uint32_t status);
    void onRedirectError();
    void onProxyHttpError(uint32_t status, ZVResult result);
    void onHeader(const std::string& name, const std::string& value);

    void* arg;
    ZVHttpRequestType type;
    ZVTSQueue& msgQueue;
    bool dumpLogOnError;
    std::string url;
    std::vector<boost::shared_ptr<ZVBuf> > sections;
    std::string extraHeaders;
    std::string msgId;
    std::unique_ptr<ZVBuf> m_returnText;
    bool error;
    uint32_t httpErrorCode;
    bool gotSomeResponse;
    ZVResult proxyError;
    uint32_t reportedLength;
    bool authenticateTypeFound;

private:
    static void runGet(void* self);
    static void runPost(void* self);
    static void releaseOnNet(void* self);
    static void runDeadline(void* self);
    void startGet();
    void startPost();
    void makeHandler();
    void release();
    void appendBody(const ZVByteRange& range);
    ZVResult outcomeOf(ZVResult clientResult, uint32_t actualLength);
    // Posts the one outcome; later calls do nothing.
    void deliver(ZVResult result, const std::string& text);

    std::string m_bodyText;     // the raw body, when set
    boost::shared_ptr<ZVHttpHandler> handler;
    boost::shared_ptr<ZVHttpRequestHttpHandlerListener> m_listener;
    ZVScheduler* scheduler;
    const ZVProxySettings* proxySettings;
    std::unique_ptr<ZVHttpRequestTriggers> triggers;
    int priority;
    uint64_t m_serial;
    uint32_t m_maxBody;
    // The URL parser refused the URL at construction: sending fails at once.
    bool m_badUrl;
    bool m_delivered;
    // Inside onClose: an early close from onContent must not deliver.
    bool m_closing;
    bool m_tooLarge;
    uint32_t m_timeoutMs = 0;
    AddressCheck m_addressCheck;
    // Set by the check's wrapper on the network thread, read there.
    boost::shared_ptr<bool> m_addressRefused;
};
