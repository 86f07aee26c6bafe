/*
 * Runs one HTTP exchange, a GET or a POST, and posts its outcome to the owner's queue at most
 * once. The owner fills in a body, header lines or form sections and then calls send, which
 * schedules the start, and a deadline if one is set, on the given scheduler. There a client
 * handler is built, and its events come back through a listener into the on... methods, which
 * gather the answer body, the error flags and the proxy state. onClose weighs these into a single
 * result, and deliver hands it to the triggers and the queue; m_closing and m_delivered keep later
 * events from reporting again. Once sent, the request is used by the scheduler's thread, so the
 * destructor takes it apart there.
 */
#include "ZVHttpRequest.h"

#include <atomic>
#include <cstdio>
#include <cstring>


#include "ZVCoreMsg.h"
#include "ZVException.h"
#include "ZVHttpHandler.h"
#include "ZVHttpRequestHttpHandlerListener.h"
#include "ZVHttpRequestTriggers.h"
#include "ZVHttpResultCommand.h"
#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVNetAddr.h"
#include "ZVProxyErrorCommand.h"
#include "ZVResultException.h"
#include "ZVRuntime.h"
#include "ZVScheduler.h"
#include "ZVServiceLog.h"
#include "ZVTSQueue.h"
#include "ZVUrlParser.h"
#include "ZVUtil.h"

namespace {

// Means that no usable Content-Length was seen. onHeader accepts only smaller values, so a real
// length can't be mistaken for it.
const uint32_t NO_LENGTH = 0xFFFFFFFFu;
const unsigned int FIRST_SEPARATOR = 47383274u;
// Upper limit for both the connection and the idle timeout; a shorter timeout of the request
// itself replaces it in makeHandler.
const uint32_t CONNECT_AND_IDLE_SECONDS = 125;

// Shared by all requests of the process. The serial is posted along with the request pointer, so a
// late result can be told from one of a newer request that got the same address.
std::atomic<uint64_t> g_nextSerial(1);

const char* typeName(ZVHttpRequestType type)
{
    switch (type) {
    case httpMail: return "httpMail";
    case httpBugReport: return "httpBugReport";
    case httpUpgrade: return "httpUpgrade";
    case httpProtocol: return "httpProtocol";
    }
    // Reached for a value outside the enum; debugDump then prints the number instead of a name.
    return nullptr;
}

bool contains(const ZVBuf& section, const std::string& needle)
{
    if (section.length < needle.size())
        return false;
    // A section may hold raw file bytes with zeros in them, so the search goes by length and not
    // by string end.
    return memmem(section.data, section.length, needle.data(), needle.size()) != nullptr;
}

} // namespace

ZVHttpRequest::ZVHttpRequest(void* cookie, ZVHttpRequestType t, const std::string& u, ZVTSQueue& queue,
                             const ZVProxySettings* proxy, ZVHttpRequestTriggers* trig, int prio)
    : arg(cookie),
      type(t),
      msgQueue(queue),
      dumpLogOnError(false),
      url(u),
      error(false),
      httpErrorCode(0),
      gotSomeResponse(false),
      proxyError(ZV_OK),
      reportedLength(NO_LENGTH),
      authenticateTypeFound(false),
      scheduler(nullptr),
      proxySettings(proxy),
      triggers(trig),
      priority(prio),
      m_serial(g_nextSerial.fetch_add(1)),
      m_maxBody(DEFAULT_MAX_BODY),
      m_badUrl(false),
      m_delivered(false),
      m_closing(false),
      m_tooLarge(false)
{
    ZVLOG_OBJ_DEBUG(this, "creating ZVHttpRequest %x", ZVLog_ptrId(this));
    // An empty URL is accepted here; send reports it as ZV_ERR_INVALID_URL.
    if (url.empty())
        return;
    // URLs come from the service, the user and feeds: a text the parser
    // refuses makes the request fail when sent, never throws at its owner.
    try {
        ZVUrlParser parsed(ZVByteRange(url), nullptr);
        // "host:port/path" parses with the host as its scheme: only a
        // scheme followed by "://" counts as one.
        if (parsed.scheme.empty() || url.compare(parsed.scheme.size(), 3, "://") != 0)
            url = "http://" + url;
    } catch (const ZVException& e) {
        ZVLOG_OBJ_WARN(this, "ZVHttpRequest %x: unusable URL %s: %s", ZVLog_ptrId(this), ZVServiceLog::url(url).c_str(),
                   e.toStr().c_str());
        m_badUrl = true;
    }
}

ZVHttpRequest::~ZVHttpRequest()
{
    // A scheduler is set only once send has queued work. Pending calls are removed first, since
    // they carry this pointer, and the rest is released on the scheduler's thread, where the
    // handler's events run. Releasing here directly could pull the handler from under a running
    // callback.
    if (scheduler) {
        scheduler->unschedule(this);
        scheduler->schedBlock(&ZVHttpRequest::releaseOnNet, this);
    } else {
        release();
    }
}

void ZVHttpRequest::releaseOnNet(void* self)
{
    static_cast<ZVHttpRequest*>(self)->release();
}

// Lets go of the handler before the listener, because the listener refers to this request and the
// handler reports through it. The triggers go last, on the same thread that runs them once the
// request was sent.
void ZVHttpRequest::release()
{
    ZVHttpHandler::release(handler);
    m_listener.reset();
    m_bodyText.clear();
    m_bodyText.shrink_to_fit();
    extraHeaders.clear();
    msgId.clear();
    m_returnText.reset();
    triggers.reset();
}

// Replaces any earlier body. Null data must come with length 0, as length bytes are copied either
// way. A non-empty body wins over form sections in startPost.
void ZVHttpRequest::setBody(const ZVByteRange& b)
{
    m_bodyText.assign(b.data ? b.data : "", b.length);
}

// The line comes without its line end, which is added here. These headers travel only with a POST;
// startGet doesn't pass them on.
void ZVHttpRequest::addHeaderLine(const std::string& line)
{
    extraHeaders += line;
    extraHeaders += "\r\n";
}

void ZVHttpRequest::addFieldSection(const std::string& name, const std::string& value)
{
    addFieldSectionBuf(name, ZVByteRange(value));
}

// Builds the part's header, a blank line, the value and a closing line end. The boundary is left
// out, because it can be chosen only when all sections are known; formBody writes it in front of
// each part.
void ZVHttpRequest::addFieldSectionBuf(const std::string& name, const ZVByteRange& value)
{
    boost::shared_ptr<ZVBuf> part(new ZVBuf());
    part->put("Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n");
    part->put(value);
    part->put("\r\n");
    sections.push_back(part);
}

// Adds a file as a form section. The section is appended only after the file was read, so a
// failure leaves the list as it was and the caller may still send the rest.
ZVResult ZVHttpRequest::addAttachmentSection(const std::string& name, const boost::filesystem::wpath& path,
                                             const std::string& fileName,
                                             const std::map<std::string, boost::shared_ptr<ZVBuf> >& attributes)
{
    // Only the last path component is sent, with blanks replaced: "logs/my file.txt" becomes
    // "my_file.txt".
    std::string shown = fileName;
    const size_t slash = shown.rfind('/');
    if (slash != std::string::npos)
        shown = shown.substr(slash + 1);
    for (char& c : shown) {
        if (c == ' ')
            c = '_';
    }
    boost::shared_ptr<ZVBuf> part(new ZVBuf());
    part->put("Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + shown + "\"\r\n");
    part->put("Content-Type: application/x-zelvo\r\n\r\n");
    ZVResult r = ZV_OK;
    // Without attributes the file goes out byte for byte. With them it is parsed as meta info, the
    // attributes are added and the whole is encoded anew.
    if (attributes.empty()) {
        r = part->readFile(path);
    } else {
        boost::shared_ptr<ZVMetaInfo> meta;
        r = ZVMetaInfo::createFromFile(path, &meta);
        if (r == ZV_OK && meta) {
            meta->addAttributes(attributes);
            ZVBuf encoded;
            meta->bencode(&encoded);
            part->put(encoded);
        } else if (r == ZV_OK) {
            // A parse that reports success but yields no object counts as a failure, so no section
            // goes out with headers and no content.
            r = ZV_FAILURE;
        }
    }
    if (r != ZV_OK) {
        std::string shownPath;
        // Converting the path may throw; that must not replace the file error the caller is to
        // get.
        try {
            shownPath = ZVUtil_wstrToUTF8(path.wstring());
        } catch (const ZVException&) {
            shownPath = "(unconvertible path)";
        }
        ZVLOG_OBJ_ERROR(this, "Error attaching file %s", shownPath.c_str());
        return r;
    }
    part->put("\r\n");
    sections.push_back(part);
    return ZV_OK;
}

// Counts up until no section contains the candidate, since a boundary found inside the data would
// end that part early. If a section holds the text ending in 47383274, the one ending in 47383275
// is tried next. The same sections always give the same boundary.
std::string ZVHttpRequest::generateSeparator(const std::vector<boost::shared_ptr<ZVBuf> >& parts)
{
    for (unsigned int counter = FIRST_SEPARATOR;; ++counter) {
        char candidate[64];
        std::snprintf(candidate, sizeof(candidate), "---------------------------%029u", counter);
        const std::string c(candidate);
        bool clash = false;
        for (const boost::shared_ptr<ZVBuf>& s : parts) {
            if (s && contains(*s, c)) {
                clash = true;
                break;
            }
        }
        if (!clash)
            return c;
    }
}

std::string ZVHttpRequest::formBody(const std::vector<boost::shared_ptr<ZVBuf> >& parts, const std::string& boundary)
{
    // Room for the closing line: the boundary, two dashes on each side and the line end, 6
    // characters more. Each part needs its boundary plus 4. With a boundary of 10 and one section
    // of 20 bytes that is 16 + 34 = 50. Skipped sections are counted too, so the sum is an upper
    // bound.
    size_t size = boundary.size() + 6;
    for (const boost::shared_ptr<ZVBuf>& s : parts)
        size += (s ? s->length : 0) + boundary.size() + 4;
    std::string out;
    out.reserve(size);
    for (const boost::shared_ptr<ZVBuf>& s : parts) {
        // Null and empty sections get no boundary line; if nothing else is there, the form is just
        // the closing line.
        if (!s || s->length == 0)
            continue;
        out += "--";
        out += boundary;
        out += "\r\n";
        out.append(s->data, s->length);
    }
    out += "--";
    out += boundary;
    out += "--\r\n";
    return out;
}

// Starts the exchange, once per request. Failures found here go through deliver as well, so the
// owner waits for its outcome in one place only.
void ZVHttpRequest::send(ZVScheduler* s)
{
    if (url.empty()) {
        ZVLOG_OBJ_ERROR(this, "No URL for Http request send");
        // The owner still hears of it, as of any failed request.
        deliver(ZV_ERR_INVALID_URL, std::string());
        return;
    }
    // Checks both: a started request has a scheduler, while one refused before starting has only
    // m_delivered set.
    if (scheduler || m_delivered) {
        ZVLOG_OBJ_ERROR(this, "ZVHttpRequest_send called twice for the same request");
        return;
    }
    // A null scheduler is reported with the same code as an unusable URL.
    if (m_badUrl || !s) {
        deliver(ZV_ERR_INVALID_URL, std::string());
        return;
    }
    // From here on the destructor goes through this scheduler, so it must be set before any work
    // is queued.
    scheduler = s;
    if (sections.empty() && m_bodyText.empty())
        scheduler->schedule(&ZVHttpRequest::runGet, this, 0, this);
    else
        scheduler->schedule(&ZVHttpRequest::runPost, this, 0, this);
    // Covers the whole exchange, from queueing to outcome, unlike the handler's connection and
    // idle timeouts. Zero means no deadline.
    if (m_timeoutMs != 0)
        scheduler->schedule(&ZVHttpRequest::runDeadline, this, m_timeoutMs, this);
}

void ZVHttpRequest::runDeadline(void* self)
{
    ZVHttpRequest* r = static_cast<ZVHttpRequest*>(self);
    // The deadline isn't cancelled when the exchange ends, so it may well fire after the outcome
    // was posted.
    if (r->m_delivered || r->m_closing)
        return;
    ZVLOG_WARN("ZVHttpRequest %x: no outcome after %u ms, giving up", ZVLog_ptrId(r), r->m_timeoutMs);
    // Timeout is only the client's result here: outcomeOf puts an error already seen first, so
    // after a status 500 the owner gets ZV_MSG_SERVER_ERROR.
    r->onClose(ZVByteRange(), ZV_ERR_TIMEOUT, std::string(), 0);
}

void ZVHttpRequest::runGet(void* self)
{
    static_cast<ZVHttpRequest*>(self)->startGet();
}

void ZVHttpRequest::runPost(void* self)
{
    static_cast<ZVHttpRequest*>(self)->startPost();
}

namespace {

// What the engine's debug dump of an answer may show: the head with its
// credentials elided, the body through the service's redaction (session
// ids, tokens, keys and the like by their element and attribute names).
std::string shownAnswerBytes(const std::string& bytes)
{
    const size_t end = bytes.find("\r\n\r\n");
    // Without a blank line everything is treated as head.
    if (end == std::string::npos)
        return ZVServiceLog::headers(bytes);
    // The head keeps the line end of its last header. In "A: 1\r\n\r\nbody" the blank line is
    // found at 4, so the head is the first 6 characters and the body starts at 8.
    return ZVServiceLog::headers(bytes.substr(0, end + 2)) + "\r\n" + ZVServiceLog::redactXml(bytes.substr(end + 4));
}

} // namespace

// Must run on the scheduler's thread, just before the request is issued. The listener keeps a
// reference to this request, which is why release has to drop both.
void ZVHttpRequest::makeHandler()
{
    m_listener.reset(new ZVHttpRequestHttpHandlerListener(*this));
    handler.reset(new ZVHttpHandler(scheduler->getNetCore(), m_listener, priority));
    // A service answer, a feed or a package URL may carry a session, a
    // ticket or a token: none reaches the log whole.
    handler->setLogFilters(&ZVServiceLog::urlHost, &shownAnswerBytes);
    // A gzip answer is held to the same cap while it inflates.
    handler->setMaxBody(m_maxBody);
    // The smaller of the two limits: a request timeout of 30000 ms gives 30000, while 0 or 200000
    // gives 125000.
    const uint32_t limitMs =
        m_timeoutMs != 0 && m_timeoutMs < CONNECT_AND_IDLE_SECONDS * 1000 ? m_timeoutMs : CONNECT_AND_IDLE_SECONDS * 1000;
    handler->setConnectionTimeout(PR_MillisecondsToInterval(limitMs));
    handler->setIdleTimeout(PR_MillisecondsToInterval(limitMs));
    if (proxySettings)
        handler->setProxySettings(proxySettings);
    if (m_addressCheck) {
        // The check and the flag are captured by value, not through this request, so the callback
        // stays valid for as long as the handler keeps it. onClose reads the same flag through
        // m_addressRefused.
        const AddressCheck check(m_addressCheck);
        const boost::shared_ptr<bool> refused(new bool(false));
        m_addressRefused = refused;
        handler->setAddressCheck([check, refused](const ZVNetAddr& address) {
            if (check(address))
                return true;
            *refused = true;
            return false;
        });
    }
}

void ZVHttpRequest::startGet()
{
    makeHandler();
    const ZVResult r = handler->doGet(url);
    // A request that can't even be issued is closed here. Should an event have reported an outcome
    // during the call, deliver ignores this second one.
    if (r != ZV_OK) {
        ZVHttpHandler::release(handler);
        deliver(r, std::string());
    }
}

void ZVHttpRequest::startPost()
{
    makeHandler();
    ZVResult r;
    // A plain body goes out as it is, with an empty boundary; sections are looked at only when
    // there is none.
    if (!m_bodyText.empty()) {
        r = handler->doPostWithHeaders(url, ZVByteRange(m_bodyText), std::string(), extraHeaders);
    } else {
        const std::string boundary = generateSeparator(sections);
        const std::string form = formBody(sections, boundary);
        r = handler->doPostWithHeaders(url, ZVByteRange(form), boundary, extraHeaders);
    }
    if (r != ZV_OK) {
        ZVHttpHandler::release(handler);
        deliver(r, std::string());
    }
}

void ZVHttpRequest::appendBody(const ZVByteRange& range)
{
    // An empty chunk doesn't count as a response.
    if (range.length == 0)
        return;
    gotSomeResponse = true;
    if (!m_returnText)
        m_returnText.reset(new ZVBuf());
    // The sum is taken in 64 bits so that it can't wrap around. With a cap of 100 and 90 bytes
    // held, 10 more still fit, while 20 more drop the whole body. m_tooLarge then stays set, so
    // later chunks are dropped as well.
    if (m_tooLarge || m_returnText->length + static_cast<uint64_t>(range.length) > m_maxBody) {
        // Nothing of a body past the cap is kept: no owner reads half of one.
        m_tooLarge = true;
        m_returnText.reset(new ZVBuf());
        return;
    }
    m_returnText->putn(range.data, range.length);
}

ZVResult ZVHttpRequest::onContent(const ZVByteRange& range, uint32_t* consumed)
{
    appendBody(range);
    // The whole chunk is reported as consumed even when it was dropped, and before onClose can end
    // the exchange.
    if (consumed)
        *consumed = range.length;
    if (m_tooLarge) {
        ZVLOG_OBJ_ERROR(this, "ZVHttpRequest %x: answer body above %u bytes, giving up", ZVLog_ptrId(this), m_maxBody);
        onClose(ZVByteRange(), ZV_ERR_BAD_DATA, "answer body too large", 0);
        return ZV_OK;
    }
    if (proxyError != ZV_OK && reportedLength != NO_LENGTH && m_returnText && m_returnText->length >= reportedLength) {
        // A proxy's error page is complete: some proxies keep the line open.
        onClose(ZVByteRange(), ZV_FAILURE, std::string(), 0);
        return ZV_OK;
    }
    // Runs after the chunk was stored, so the trigger finds it in the body. Chunks that end the
    // exchange above don't get here.
    if (triggers)
        triggers->runBodyTrigger(this, range.length);
    return ZV_OK;
}

// Leaves httpErrorCode as it is; if that is still 0, outcomeOf reports ZV_FAILURE.
void ZVHttpRequest::onInvalidResponse()
{
    ZVLOG_OBJ_ERROR(this, "onInvalidResponse called");
    error = true;
}

void ZVHttpRequest::onInvalidRequest(uint32_t status)
{
    ZVLOG_OBJ_ERROR(this, "onInvalidRequest called; status = %u", status);
    error = true;
    httpErrorCode = status;
    // Whether Proxy-Authenticate comes before or after this event makes no difference: if it was
    // seen, the type error is set here, otherwise onHeader raises the generic one later. A proxy
    // error already recorded is kept.
    if (status == 407 && proxyError == ZV_OK)
        proxyError = authenticateTypeFound ? ZV_PROXYERR_AUTHTYPE : ZV_PROXYERR_GENERIC;
    else if (status == 502 && proxyError == ZV_OK)
        proxyError = ZV_PROXYERR_MISCONFIGURED;
}

void ZVHttpRequest::onRedirectError()
{
    ZVLOG_OBJ_ERROR(this, "onRedirectError called");
    error = true;
}

void ZVHttpRequest::onProxyHttpError(uint32_t status, ZVResult result)
{
    ZVLOG_OBJ_ERROR(this, "onProxyHttpError called; httpErr = %u, errorDetail = %s", status, ZVResult_name(result));
    error = true;
    httpErrorCode = status;
    // Replaces any earlier proxy error, unlike onInvalidRequest, because the client names the
    // cause itself.
    proxyError = result;
}

void ZVHttpRequest::onHeader(const std::string& name, const std::string& value)
{
    // The values of these headers are kept out of the log.
    const bool secret = strcasecmp(name.c_str(), "Set-Cookie") == 0 || strcasecmp(name.c_str(), "Authorization") == 0;
    ZVLOG_OBJ_DEBUG(this, "onHeader key = '%s' value = '%s'", name.c_str(), secret ? "[elided]" : value.c_str());
    if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        // Blanks around the digits are allowed; anything else, or more than
        // ten digits, is no length.
        const std::string::size_type from = value.find_first_not_of(" \t\r\n");
        const std::string::size_type to = value.find_last_not_of(" \t\r\n");
        const std::string digits = from == std::string::npos ? std::string() : value.substr(from, to - from + 1);
        uint64_t n = 0;
        // Ten digits are enough for any 32-bit length. " 42 " gives 42, while 4294967295 is
        // refused because it equals NO_LENGTH. A refused value leaves the earlier length in place.
        if (!digits.empty() && digits.size() <= 10 && ZVUtil_parseDecimal(digits, &n) && n < NO_LENGTH)
            reportedLength = static_cast<uint32_t>(n);
        else
            ZVLOG_OBJ_ERROR(this, "Invalid Content-Length: '%s'", value.c_str());
    } else if (strcasecmp(name.c_str(), "Proxy-Authenticate") == 0) {
        authenticateTypeFound = true;
        if (proxyError == ZV_PROXYERR_GENERIC)
            proxyError = ZV_PROXYERR_AUTHTYPE;
    }
    if (triggers)
        triggers->runHeaderTrigger(this, name.c_str(), value.c_str());
}

// Picks one result by rank: a body over the cap, then an HTTP or protocol error, then the client's
// own result, then a missing or incomplete answer. Changing the order changes what owners see.
ZVResult ZVHttpRequest::outcomeOf(ZVResult clientResult, uint32_t actualLength)
{
    if (m_tooLarge)
        return ZV_ERR_BAD_DATA;
    if (error) {
        if (httpErrorCode >= 500)
            return ZV_MSG_SERVER_ERROR;
        if (httpErrorCode == 401)
            return ZV_ERR_UNAUTHORIZED;
        ZVLOG_OBJ_ERROR(this, "Interpretting server return code %u as ZV_FAILURE", httpErrorCode);
        if (dumpLogOnError)
            ZVLOG_OBJ_INFO(this, "%s", debugDump().c_str());
        // Without a status code the body is the only hint at what went wrong, so it is logged even
        // when debug logging is off.
        if (ZVLog_logDebug.load(std::memory_order_relaxed) || httpErrorCode == 0) {
            if (m_returnText && m_returnText->length)
                ZVLOG_OBJ_INFO(this, "Return body text:\n%s",
                           ZVServiceLog::redactXml(m_returnText->data, m_returnText->length).c_str());
            else
                ZVLOG_OBJ_INFO(this, "Return body text is empty");
        }
        return ZV_FAILURE;
    }
    if (clientResult != ZV_OK)
        return clientResult;
    // appendBody sets this flag on the first non-empty chunk; a close without an error but also
    // without data is reported as a timeout.
    if (!gotSomeResponse)
        return ZV_ERR_IO_TIMEOUT;
    // An actual length of 0 means it isn't known, as in the closes made from within this class,
    // and skips the check. A reported 500 against an actual 480 gives ZV_ERR_CONTENT_LENGTH.
    if (reportedLength != NO_LENGTH && actualLength != 0 && actualLength != reportedLength)
        return ZV_ERR_CONTENT_LENGTH;
    return ZV_OK;
}

// The common end of an issued exchange: the client's close, the deadline, an oversized body and a
// complete proxy error page all come here, and the first one wins.
void ZVHttpRequest::onClose(const ZVByteRange& rest, ZVResult result, const std::string& text, uint32_t actualLength)
{
    if (m_closing || m_delivered)
        return;
    ZVLOG_OBJ_DEBUG(this, "got onClose for ZVHttpRequest %x, ZVHttpRequest::returnText is %x", ZVLog_ptrId(this),
                ZVLog_ptrId(m_returnText.get()));
    // Set before anything else happens, so that an event raised while the handler is being
    // released returns at once.
    m_closing = true;
    // The last bytes must be in before the outcome is worked out, since they may pass the cap or
    // be the only data received.
    if (rest.length)
        appendBody(rest);
    ZVResult outcome = outcomeOf(result, actualLength);
    // A refused address (a redirect's too) is what the owner hears of,
    // whatever the other addresses did.
    if (m_addressRefused && *m_addressRefused && outcome != ZV_OK)
        outcome = ZV_ERR_REST_DENIED;
    // Inside the client's own call: it is freed once that call returns.
    ZVHttpHandler::release(handler);
    deliver(outcome, text);
}

void ZVHttpRequest::deliver(ZVResult result, const std::string& text)
{
    if (m_delivered)
        return;
    m_delivered = true;
    // Every end reaches the owner's triggers, a request that never left
    // (no URL, a URL refused) as well as a finished exchange.
    if (triggers)
        triggers->runCloseTrigger(this, result);
    // Read before posting: once the outcome is in the queue, the owner may
    // take it and start destroying the request (which waits for this thread).
    const ZVResult proxy = proxyError;
    const uint32_t status = httpErrorCode;
    // Protocol requests are answered with commands, the other types with core messages. In both
    // cases a proxy error follows as a second entry, behind the result.
    if (type == httpProtocol) {
        msgQueue.add(new ZVHttpResultCommand(this, m_serial, result, text, proxy));
        if (proxy != ZV_OK)
            msgQueue.add(new ZVProxyErrorCommand(static_cast<int>(status), proxy, nullptr));
    } else {
        msgQueue.add(ZVCoreMsg_createHttpResult(this, m_serial, result));
        if (proxy != ZV_OK)
            msgQueue.add(ZVCoreMsg_createNetProxyErr(static_cast<int>(status), proxy));
    }
}

// Lists the request's state for the log. Texts of any length are appended straight to the result,
// and only short fields go through the fixed line buffer, so nothing long is cut off. URL, headers
// and bodies pass through the service's redaction first.
std::string ZVHttpRequest::debugDump() const
{
    char line[256];
    std::string out;
    std::snprintf(line, sizeof(line), "\nDumping ZVHttpResult at %08x:\n", ZVLog_ptrId(this));
    out += line;
    std::snprintf(line, sizeof(line), "arg = %08x\n", ZVLog_ptrId(arg));
    out += line;
    const char* name = typeName(type);
    if (name)
        std::snprintf(line, sizeof(line), "type = %s\n", name);
    else
        std::snprintf(line, sizeof(line), "type = **Unknown = %d**\n", static_cast<int>(type));
    out += line;
    std::snprintf(line, sizeof(line), "dumpLogOnError = %u\n", dumpLogOnError ? 1u : 0u);
    out += line;
    std::snprintf(line, sizeof(line), "msgQueue = %08x\n", ZVLog_ptrId(&msgQueue));
    out += line;
    out += "url = '" + ZVServiceLog::url(url) + "'\n";
    out += "body = '" + ZVServiceLog::redactXml(m_bodyText) + "'\n";
    out += "extraHeaders = '" + ZVServiceLog::headers(extraHeaders) + "'\n";
    out += "msgId = '" + msgId + "'\n\n";
    if (m_returnText && m_returnText->length)
        out += "m_returnText='" + ZVServiceLog::redactXml(m_returnText->data, m_returnText->length) + "'\n";
    else
        out += "m_returnText is empty\n";
    std::snprintf(line, sizeof(line), "error = %u\n", error ? 1u : 0u);
    out += line;
    std::snprintf(line, sizeof(line), "httpErrorCode = %u\n", httpErrorCode);
    out += line;
    std::snprintf(line, sizeof(line), "gotSomeResponse = %u\n", gotSomeResponse ? 1u : 0u);
    out += line;
    out += "proxyError = ";
    out += ZVResult_name(proxyError);
    out += "\n";
    std::snprintf(line, sizeof(line), "reportedLength = %u\n", reportedLength);
    out += line;
    std::snprintf(line, sizeof(line), "authenticateTypeFound = %d\n", authenticateTypeFound ? 1 : 0);
    out += line;
    std::snprintf(line, sizeof(line), "handler = %08x\n", ZVLog_ptrId(handler.get()));
    out += line;
    std::snprintf(line, sizeof(line), "scheduler = %08x\n", ZVLog_ptrId(scheduler));
    out += line;
    std::snprintf(line, sizeof(line), "proxySettings = %08x\n", ZVLog_ptrId(proxySettings));
    out += line;
    std::snprintf(line, sizeof(line), "Section count = %u\n", static_cast<unsigned int>(sections.size()));
    out += line;
    for (size_t i = 0; i < sections.size(); ++i) {
        std::snprintf(line, sizeof(line), "section %d: '", static_cast<int>(i));
        out += line;
        // A null section is shown as an empty pair of quotes, so the numbering still matches the
        // list.
        if (sections[i])
            out += ZVServiceLog::redactXml(sections[i]->data, sections[i]->length);
        out += "'\n";
    }
    std::snprintf(line, sizeof(line), "\nEnd of dump of ZVHttpResult at %08x:\n\n", ZVLog_ptrId(this));
    out += line;
    return out;
}
