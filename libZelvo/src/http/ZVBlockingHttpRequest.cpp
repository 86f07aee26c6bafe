/*
 * Fetches one URL over a private net core while the calling thread waits. The free function builds
 * the request, execute starts a ZVHttpHandler on the net thread, and the handler's callbacks come
 * back through the listener to record a result, the lengths and at last the body. Result, done
 * flag and body are shared by both threads under the caller's mutex; the length fields are left to
 * the callbacks. The waiter wakes when the exchange has closed, could not start or ran out of
 * time, and destroys the request after giving up that mutex.
 */
#include "ZVBlockingHttpRequest.h"

#include <atomic>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/bind/bind.hpp>

#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVException.h"
#include "ZVHttpHandler.h"
#include "ZVNetAddr.h"
#include "ZVHttpHandlerListener.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVProxySettings.h"
#include "ZVResultException.h"
#include "ZVUtil.h"

namespace {

// The client owns its listener; the request outlives the client.
class ZVBlockingHttpHandlerListener : public ZVHttpHandlerListener {
public:
    explicit ZVBlockingHttpHandlerListener(ZVBlockingHttpRequest* request) : m_request(request) {}
    void onConnect() override { m_request->onConnect(); }
    void onInvalidResponse() override { m_request->onFailure(); }
    ZVResult onContent(const ZVByteRange&, uint32_t* consumed) override
    {
        // Leave everything in the client: the whole body arrives with onClose.
        *consumed = 0;
        // With nothing consumed the handler's read position stays put, so its buffer keeps growing
        // from the first body byte until the close.
        return ZV_OK;
    }
    void onClose(const ZVByteRange& rest, ZVResult result, const std::string& text) override
        { m_request->onClose(rest, result, text); }
    void onInvalidRequest(uint32_t) override { m_request->onFailure(); }
    void onRedirectError() override { m_request->onFailure(); }
    void onProxyHttpError(uint32_t status, ZVResult code) override { m_request->onProxyHttpError(status, code); }
    void onHeader(const std::string& name, const std::string& value) override { m_request->onHeader(name, value); }
    void actualContentLength(uint32_t length) override { m_request->actualContentLength(length); }

private:
    ZVBlockingHttpRequest* m_request;
};

// Trims blanks at both ends, so " 42\t" is parsed as the two characters "42"; a text of blanks
// alone reaches the decimal parser with length zero.
bool parseLength(const std::string& text, uint64_t* out)
{
    std::string::size_type b = 0;
    std::string::size_type e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t'))
        ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t'))
        --e;
    return ZVUtil_parseDecimal(text.data() + b, e - b, out);
}

} // namespace

// ZV_ERR_TIMEOUT as the starting result also means that no callback has recorded an outcome yet;
// onClose tests for it. The mutex and condition are held by reference and must outlive the
// request.
ZVBlockingHttpRequest::ZVBlockingHttpRequest(const std::string& url, const ZVProxySettings* proxy,
                                             boost::mutex& mutex, boost::condition_variable& condition)
    : m_result(ZV_ERR_TIMEOUT),
      m_mutex(mutex),
      m_condition(condition),
      m_done(false),
      m_url(url),
      m_haveLength(false),
      m_contentLength(0),
      m_haveActual(false),
      m_actualLength(0)
{
    if (proxy)
        m_proxy.reset(new ZVProxySettings(*proxy));
    m_core.reset(ZVNetCore::create(0, boost::shared_ptr<ZVNetCoreListener>()));
    if (!m_core)
        ZV_THROW("Failed to create ZVNetCore", ZV_FAILURE);
    ZVLOG_OBJ_DEBUG(this, "Starting a blocking HTTP Request");
}

ZVBlockingHttpRequest::~ZVBlockingHttpRequest()
{
    // The handler is detached on the net thread, where its callbacks run, so none of them can
    // reach this object through the listener's raw pointer afterwards.
    m_core->schedBlock(boost::bind(&ZVBlockingHttpRequest::localKill, this), true);
    m_core->unschedule(this, false);
    m_handler.reset();
    m_proxy.reset();
    // Last: stops and joins the net core's thread.
    m_core.reset();
}

void ZVBlockingHttpRequest::execute()
{
    m_core->schedBlock(boost::bind(&ZVBlockingHttpRequest::localExecute, this), true);
}

void ZVBlockingHttpRequest::localExecute()
{
    ZVResult r;
    try {
        boost::shared_ptr<ZVHttpHandlerListener> listener(new ZVBlockingHttpHandlerListener(this));
        m_handler.reset(new ZVHttpHandler(*m_core, listener, 0));
        if (m_proxy)
            m_handler->setProxySettings(m_proxy.get());
        if (m_addressCheck)
            m_handler->setAddressCheck(m_addressCheck);
        r = m_handler->doGet(m_url);
    } catch (const ZVException& e) {
        ZVLOG_OBJ_ERROR(this, "error in ZVBlockingHttpREquest: %s", e.toStr().c_str());
        r = ZV_FAILURE;
    }
    if (r == ZV_OK)
        return;
    ZVHttpHandler::release(m_handler);
    boost::mutex::scoped_lock lock(m_mutex);
    m_result = r;
    finish();
}

void ZVBlockingHttpRequest::localKill()
{
    ZVHttpHandler::release(m_handler);
}

// The caller must hold m_mutex, as both callers here do; otherwise the waiter could test m_done
// just before it is set and miss the notification.
void ZVBlockingHttpRequest::finish()
{
    m_done = true;
    m_condition.notify_one();
}

// Forgets the lengths of an earlier response: a stale Content-Length of 154 from a redirect would
// make onClose judge a 100-byte final body, sent without a length, as cut short.
void ZVBlockingHttpRequest::onConnect()
{
    // A redirect's answer comes over a connection of its own.
    m_haveLength = false;
    m_haveActual = false;
}

// Notes the result but not the end: the handler follows up with onClose, which finds the result no
// longer ZV_ERR_TIMEOUT, keeps the failure and wakes the waiter.
void ZVBlockingHttpRequest::onFailure()
{
    boost::mutex::scoped_lock lock(m_mutex);
    m_result = ZV_FAILURE;
}

void ZVBlockingHttpRequest::onProxyHttpError(uint32_t status, ZVResult code)
{
    boost::mutex::scoped_lock lock(m_mutex);
    // A refusal for want of credentials keeps its own code, so that a caller
    // can tell the user to check the proxy login.
    m_result = status == 407 ? code : ZV_FAILURE;
}

void ZVBlockingHttpRequest::onHeader(const std::string& name, const std::string& value)
{
    if (boost::algorithm::iequals(name, "Content-Length"))
        m_haveLength = parseLength(value, &m_contentLength);
}

// This is the size before inflation: a 300-byte gzip body that inflates to 1000 bytes must be
// measured as 300 against a Content-Length of 300.
void ZVBlockingHttpRequest::actualContentLength(uint32_t length)
{
    m_haveActual = true;
    m_actualLength = length;
}

void ZVBlockingHttpRequest::onClose(const ZVByteRange& rest, ZVResult result, const std::string& text)
{
    ZVLOG_OBJ_DEBUG(this, "got onClose");
    // The client is left alone here: it owns the listener that is calling
    // us. The destructor releases it on this thread.
    boost::mutex::scoped_lock lock(m_mutex);
    // 600 of 1000 announced bytes fail even after an orderly close, and 1000 of 1000 pass even
    // after a broken one. A failure noted earlier skips this block and leaves the body empty.
    if (m_result == ZV_ERR_TIMEOUT && rest.length > 0) {
        const uint64_t arrived = m_haveActual ? m_actualLength : rest.length;
        // Without a length only an orderly close ends the body; with one,
        // whatever the close, all of it must be here.
        const bool whole = m_haveLength ? arrived >= m_contentLength : result == ZV_OK;
        if (whole) {
            m_result = ZV_OK;
            m_body.assign(rest.data, rest.data + rest.length);
        } else {
            ZVLOG_OBJ_WARN(this, "blocking request for %s: body cut short (%llu of %llu bytes, %s %s)",
                           ZVHttpHandler::loggableUrl(m_url).c_str(),
                           (unsigned long long)arrived, (unsigned long long)m_contentLength, ZVResult_name(result),
                           text.c_str());
            m_result = ZV_FAILURE;
        }
    }
    finish();
}

std::pair<ZVResult, std::vector<char> > ZVBlockingHttpRequest_getUrl(const std::string& url,
                                                                      const boost::posix_time::time_duration& timeout,
                                                                      const ZVProxySettings* proxy,
                                                                      const ZVBlockingHttpAddressCheck& addressCheck)
{
    std::pair<ZVResult, std::vector<char> > out(ZV_FAILURE, std::vector<char>());
    // Written on the net thread, read here even after a time-out.
    const boost::shared_ptr<std::atomic<bool> > refused(new std::atomic<bool>(false));
    try {
        // Declared before the request so that they are destroyed after it, also when an exception
        // unwinds this block.
        boost::mutex mutex;
        boost::condition_variable condition;
        boost::shared_ptr<ZVBlockingHttpRequest> request(new ZVBlockingHttpRequest(url, proxy, mutex, condition));
        if (addressCheck)
            request->setAddressCheck([addressCheck, refused](const ZVNetAddr& address) {
                if (addressCheck(address))
                    return true;
                *refused = true;
                return false;
            });
        request->execute();
        {
            boost::mutex::scoped_lock lock(mutex);
            const ZVBlockingHttpRequest* r = request.get();
            // The predicate covers a request that finished before the wait began, and a wake-up
            // that came without a notification.
            condition.timed_wait(lock, timeout, [r] { return r->isDone(); });
            out.first = request->result();
            if (request->isDone() && out.first == ZV_OK)
                out.second.swap(request->body());
        }
        // Outside the lock: the destructor waits for the net thread, whose
        // listener may be waiting for that lock.
        request.reset();
    } catch (const ZVException& e) {
        ZVLOG_ERROR("error in ZVBlockingHttpREquest: %s", e.toStr().c_str());
        out.first = ZV_FAILURE;
        out.second.clear();
    } catch (...) {
        ZVLOG_ERROR("failed to create ZVBlockingHttpRequest");
        out.first = ZV_FAILURE;
        out.second.clear();
    }
    // A refused address counts only when the fetch failed: if another address passed the check and
    // answered, the result stays ZV_OK.
    if (out.first != ZV_OK && *refused)
        out.first = ZV_ERR_REST_DENIED;
    return out;
}

// A null url becomes an empty one, which the handler rejects with ZV_ERR_INVALID_URL. The buffer
// is optional, and on failure it is given an empty vector.
ZVResult ZVBlockingHttpRequest_getUrl(const char* url, ZVBuf* out, const boost::posix_time::time_duration& timeout,
                                      const ZVProxySettings* proxy, const ZVBlockingHttpAddressCheck& addressCheck)
{
    const std::pair<ZVResult, std::vector<char> > r = ZVBlockingHttpRequest_getUrl(std::string(url ? url : ""),
                                                                                   timeout, proxy, addressCheck);
    if (out)
        out->put(r.second);
    return r.first;
}
