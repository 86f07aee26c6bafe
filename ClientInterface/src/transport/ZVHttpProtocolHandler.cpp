/*
 * Runs service exchanges over HTTP in a fixed array of slots, each holding one protocol, its
 * current request and a network core with its scheduler. A protocol enters through addProtocol, or
 * waits in a held queue until deleteActiveProtocol frees a slot. Protocols send through
 * wrapAndSend, which builds the SOAP envelope and posts it; httpResultIn matches the result to its
 * slot and gives the parsed answer back to the protocol. tick drives the active protocols and
 * removes finished or overdue ones. The exchanges share one session id and one set of user
 * credentials.
 */
#include "ZVHttpProtocolHandler.h"

#include <algorithm>
#include <cstring>

#include <strings.h>

#include "ZVBase64.h"
#include "ZVCommand.h"
#include "ZVCoreMsg.h"
#include "ZVException.h"
#include "ZVHttpRequest.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVProtocol.h"
#include "ZVProtocolThread.h"
#include "ZVResultException.h"
#include "ZVRuntime.h"
#include "ZVScheduler.h"
#include "ZVServiceClock.h"
#include "ZVServiceLog.h"
#include "ZVSoapEnvelope.h"
#include "ZVStanza.h"
#include "ZVTSQueue.h"

namespace {

const int SERVICE_PRIORITY = 1;

bool isHttps(const std::string& url)
{
    return strncasecmp(url.c_str(), "https://", 8) == 0;
}

} // namespace

ZVHttpProtocolHandler::ZVHttpProtocolHandler(ZVProtocolThread& thread, ZVTSQueue& commandQueue,
                                             ZVTSQueue& eventQueue, const ZVProxySettings* proxy, ZVConnQueue* connQueue)
    : m_thread(thread),
      m_commands(commandQueue),
      m_events(eventQueue),
      m_proxy(proxy),
      m_connQueue(connQueue),
      m_cookie(nullptr),
      m_forgotten(0),
      m_nextRelogin(ZVServiceClock::now()),
      m_allowPlainCredentials(false)
{
    ZVProtocol::initializeStatics();
}

// Each slot is taken down from user to used: the request was sent through the scheduler, and the
// scheduler was built on the core. Held protocols are dropped without having been kicked off.
ZVHttpProtocolHandler::~ZVHttpProtocolHandler()
{
    for (Slot& s : m_slots) {
        s.request.reset();
        s.protocol.reset();
        s.scheduler.reset();
        s.core.reset();
    }
    m_held.clear();
}

// Sends nothing itself: it stores the credentials and queues a discovery command for the service
// thread. The old session must be forgotten first, because that step also clears the user,
// password and cookie set here.
void ZVHttpProtocolHandler::login(const std::string& user, const std::string& password, void* cookie)
{
    forgetOldSession(std::string());
    m_user = user;
    m_password = password;
    m_cookie = cookie;
    if (!m_discoveryFactory) {
        ZVLOG_OBJ_ERROR(this, "No discovery exchange known: login goes no further");
        return;
    }
    ZVCommand* discovery = m_discoveryFactory(cookie);
    if (discovery)
        m_commands.add(discovery);
}

void ZVHttpProtocolHandler::relogin(const std::string& nodeId, const std::string& peerId, void* cookie)
{
    const int64_t now = ZVServiceClock::now();
    if (now < m_nextRelogin)
        return;
    // The interval counts from this attempt, even if no exchange can be started below. Further
    // calls before it has passed return silently.
    m_nextRelogin = now + RELOGIN_INTERVAL_MICROS;
    if (!m_sessionStartFactory) {
        ZVLOG_OBJ_ERROR(this, "No SessionStart exchange known: relogin goes no further");
        return;
    }
    boost::shared_ptr<ZVProtocol> p = m_sessionStartFactory(nodeId, peerId, cookie);
    if (p)
        kickoffProtocol(p);
}

// An empty id forgets whatever session there is. Any other id must equal the current session id or
// its alias, so a late notice about an older session cannot wipe out a newer one.
void ZVHttpProtocolHandler::forgetOldSession(const std::string& sessionId)
{
    if (!sessionId.empty() && sessionId != m_sessionId && (m_sessionAlias.empty() || sessionId != m_sessionAlias))
        return;
    // The characters are overwritten before clear(), which by itself need not erase them from the
    // buffer.
    std::fill(m_password.begin(), m_password.end(), '\0');
    m_user.clear();
    m_password.clear();
    m_sessionId.clear();
    m_sessionAlias.clear();
    m_cookie = nullptr;
    // httpResultIn compares this count before and after an answer is handled, to notice that the
    // session was let go in between.
    ++m_forgotten;
}

// Reports an exception as the failure of its exchange. It does not empty the slot; the caller, or
// the next tick, removes the protocol once it is done.
void ZVHttpProtocolHandler::failThrown(const boost::shared_ptr<ZVProtocol>& protocol, const char* what, ZVResult code,
                                       const std::string& text)
{
    ZVLOG_OBJ_ERROR(this, "exchange zv%u failed in %s: %s",
                    protocol->id(), what, ZVServiceLog::redactXml(text).c_str());
    // The transport goes first, so no late result of the old request can match this slot while the
    // failure is being reported.
    attemptTimedOut(protocol.get());
    try {
        protocol->failedOnError(*this, m_events, code);
    } catch (...) {
        // Its failure path threw as well: it posts nothing more, but it
        // still leaves its slot.
        ZVLOG_OBJ_ERROR(this, "exchange zv%u could not report its failure", protocol->id());
        protocol->abandon();
    }
}

// Runs one call into a protocol and turns whatever it throws into that exchange's failure, so the
// other slots carry on. False means the failure has already been handled, and the caller must not
// process the call's outcome any further.
template <class Call>
bool ZVHttpProtocolHandler::guarded(const boost::shared_ptr<ZVProtocol>& protocol, const char* what, Call call)
{
    try {
        call();
        return true;
    } catch (const ZVResultException& e) {
        // An exception that carries ZV_OK is reported as ZV_FAILURE, so a throw never reaches the
        // failure path as a success.
        failThrown(protocol, what, e.result == ZV_OK ? ZV_FAILURE : e.result, e.toStr());
    } catch (const ZVException& e) {
        failThrown(protocol, what, ZV_FAILURE, e.toStr());
    } catch (const std::exception& e) {
        failThrown(protocol, what, ZV_FAILURE, e.what());
    } catch (...) {
        failThrown(protocol, what, ZV_FAILURE, "unknown exception");
    }
    return false;
}

ZVServiceAddresses& ZVHttpProtocolHandler::serviceAddresses()
{
    return m_thread.serviceAddresses();
}

void ZVHttpProtocolHandler::kickoffProtocol(const boost::shared_ptr<ZVProtocol>& protocol)
{
    if (protocol)
        addProtocol(protocol);
}

// Empty slots are skipped before the comparison, so a null protocol finds nothing. Held protocols
// are not in a slot and are not found either.
ZVHttpProtocolHandler::Slot* ZVHttpProtocolHandler::slotOf(const ZVProtocol* protocol)
{
    for (Slot& s : m_slots) {
        if (s.protocol && s.protocol.get() == protocol)
            return &s;
    }
    return nullptr;
}

int ZVHttpProtocolHandler::activeCount() const
{
    int n = 0;
    for (const Slot& s : m_slots)
        n += s.protocol ? 1 : 0;
    return n;
}

// Returns true when the protocol got a slot, even if it finished during its kickoff, and false
// when it was put in the held queue.
bool ZVHttpProtocolHandler::addProtocol(const boost::shared_ptr<ZVProtocol>& protocol)
{
    for (Slot& s : m_slots) {
        if (s.protocol)
            continue;
        s.protocol = protocol;
        // The lifetime checked by killDeadProtocols starts here, so time spent in the held queue
        // does not count.
        s.startTime = ZVServiceClock::now();
        s.request.reset();
        s.requestSerial = 0;
        guarded(protocol, "kickoff", [&] { protocol->kickoff(*this, m_events); });
        // The kickoff may already have led to this protocol's removal and to a held one taking the
        // slot, so the slot is checked again before anything is deleted.
        if (s.protocol == protocol && protocol->done())
            deleteActiveProtocol(protocol.get());
        return true;
    }
    ZVLOG_OBJ_INFO(this, "Holding protocol for active slot");
    m_held.push_back(protocol);
    return false;
}

// Frees the protocol's slot and starts the oldest held protocol, if there is one. The core and
// scheduler stay for the slot's next exchange. If the held protocol finishes in its kickoff,
// addProtocol calls back here, and so the queue keeps draining.
void ZVHttpProtocolHandler::deleteActiveProtocol(ZVProtocol* protocol)
{
    Slot* s = slotOf(protocol);
    if (!s) {
        ZVLOG_OBJ_ERROR(this, "Missing protocol in deleteActiveProtocol");
        return;
    }
    s->request.reset();
    s->requestSerial = 0;
    // The last share may go here; nothing of it is used afterwards.
    boost::shared_ptr<ZVProtocol> gone;
    // The swap empties the slot before the share is released, so a destructor that runs now
    // already sees the slot as free.
    gone.swap(s->protocol);
    gone.reset();
    if (!m_held.empty()) {
        boost::shared_ptr<ZVProtocol> next = m_held.front();
        // It leaves the queue before it starts, because a nested call from its kickoff would
        // otherwise start it a second time.
        m_held.pop_front();
        ZVLOG_OBJ_INFO(this, "Starting held protocol");
        addProtocol(next);
    }
}

// Releases the request before the scheduler and the scheduler before the core it refers to. The
// protocol keeps its slot, and its next send builds a new transport.
void ZVHttpProtocolHandler::dropTransport(Slot& slot)
{
    slot.request.reset();
    slot.requestSerial = 0;
    slot.scheduler.reset();
    slot.core.reset();
}

// Creates the core and then the scheduler that runs on it. If the scheduler fails, the core is
// released too, so the next send starts again from nothing.
bool ZVHttpProtocolHandler::makeTransport(Slot& slot)
{
    slot.core.reset(ZVNetCore::create(m_connQueue, boost::shared_ptr<ZVNetCoreListener>()));
    if (!slot.core)
        return false;
    try {
        slot.scheduler.reset(new ZVScheduler(*slot.core));
    } catch (const std::exception& e) {
        ZVLOG_OBJ_ERROR(this, "no scheduler for a service slot: %s", e.what());
        slot.scheduler.reset();
        slot.core.reset();
        return false;
    }
    return true;
}

// Ends the attempt but not the exchange: the protocol stays in its slot and can send again over a
// new transport. A protocol without a slot is ignored.
void ZVHttpProtocolHandler::attemptTimedOut(ZVProtocol* protocol)
{
    Slot* s = slotOf(protocol);
    if (s)
        dropTransport(*s);
}

// Returns a share rather than a bare pointer, so the protocol outlives its removal from the slot
// during the caller's work.
boost::shared_ptr<ZVProtocol> ZVHttpProtocolHandler::findLocalId(uint32_t id)
{
    for (Slot& s : m_slots) {
        if (s.protocol && s.protocol->id() == id)
            return s.protocol;
    }
    return boost::shared_ptr<ZVProtocol>();
}

void ZVHttpProtocolHandler::tick()
{
    for (Slot& s : m_slots) {
        if (s.protocol) {
            // The extra share keeps the protocol alive if its own tick causes it to be removed
            // from the slot.
            boost::shared_ptr<ZVProtocol> p(s.protocol);
            guarded(p, "tick", [&] { p->tick(); });
        }
    }
    for (Slot& s : m_slots) {
        // Deleting a finished protocol can put a held one into the same slot, so the slot is
        // checked again until it is empty or holds an unfinished exchange.
        while (s.protocol && s.protocol->done())
            deleteActiveProtocol(s.protocol.get());
    }
    // This comes last, so that exchanges which have just finished are removed normally and not
    // killed as overdue.
    killDeadProtocols();
}

void ZVHttpProtocolHandler::killDeadProtocols()
{
    const int64_t now = ZVServiceClock::now();
    for (Slot& s : m_slots) {
        // An exchange exactly at the limit is still left alone; only a longer one is killed.
        if (!s.protocol || now - s.startTime <= KILL_AFTER_MICROS)
            continue;
        ZVLOG_OBJ_ERROR(this, "Protocol lasted more than ten minutes");
        // The transport is dropped before the protocol hears of its end, so the old request can
        // bring no further answer.
        dropTransport(s);
        boost::shared_ptr<ZVProtocol> p(s.protocol);
        guarded(p, "kill", [&] { p->killed(*this, m_events); });
        // A protocol that is still unfinished after being killed is abandoned, because it loses
        // its slot in any case.
        if (!p->finished())
            p->abandon();
        deleteActiveProtocol(p.get());
    }
}

bool ZVHttpProtocolHandler::iqMessageIn()
{
    ZVLOG_OBJ_ERROR(this, "Received an xmpp iq in the http handler");
    return false;
}

bool ZVHttpProtocolHandler::xmppMessageIn()
{
    ZVLOG_OBJ_ERROR(this, "Received an xmpp message in the http handler");
    return false;
}

// Finds the exchange by its numeric id. The local share keeps the protocol valid for the
// finished() check even if the call itself removed it from its slot.
void ZVHttpProtocolHandler::successResult(const char* text, uint32_t id, void* cookie)
{
    boost::shared_ptr<ZVProtocol> p = findLocalId(id);
    if (!p) {
        ZVLOG_OBJ_ERROR(this, "Got successResult for a missing protocol instance");
        return;
    }
    p->successResult(text, *this, m_events, cookie);
    if (p->finished())
        deleteActiveProtocol(p.get());
}

void ZVHttpProtocolHandler::errorResult(int code, const char* text, uint32_t id, void* cookie)
{
    boost::shared_ptr<ZVProtocol> p = findLocalId(id);
    if (!p) {
        ZVLOG_OBJ_ERROR(this, "Got errorResult for a missing protocol instance");
        return;
    }
    p->errorResult(code, text, *this, m_events, cookie);
    if (p->finished())
        deleteActiveProtocol(p.get());
}

// Turns the numeric id into the text form also used in the log lines: 17 becomes "zv17".
ZVResult ZVHttpProtocolHandler::wrapAndSend(ZVProtocol* protocol, const std::string& body, const std::string& url,
                                            ZVAuthType auth, const std::string& ns, unsigned int retry, int id,
                                            int style)
{
    return wrapAndSend(protocol, body, url, auth, ns, retry, "zv" + std::to_string(id), style);
}

void ZVHttpProtocolHandler::logSend(const std::string& url, const std::string& envelope) const
{
    // The level is checked first to spare the redaction of a whole envelope when nothing would be
    // logged.
    if (!ZVLog_logInfo.load(std::memory_order_relaxed))
        return;
    ZVLOG_OBJ_INFO(this, "To %s:", ZVServiceLog::url(url).c_str());
    ZVLOG_OBJ_INFO(this, "%s", ZVServiceLog::redactXml(envelope).c_str());
}

// Replaces any earlier request of the protocol's slot, so a slot has at most one request at a
// time. ZV_OK does not prove that something was sent: it is also returned when a needed session is
// missing or no transport could be made.
ZVResult ZVHttpProtocolHandler::wrapAndSend(ZVProtocol* protocol, const std::string& body, const std::string& url,
                                            ZVAuthType auth, const std::string& ns, unsigned int retry,
                                            const std::string& id, int)
{
    if (!protocol) {
        ZVLOG_OBJ_ERROR(this, "NULL protocol passed to ZVHttpProtocolHandler::wrapAndSend");
        return ZV_FAILURE;
    }
    Slot* slot = slotOf(protocol);
    if (!slot) {
        ZVLOG_OBJ_ERROR(this, "ZVHttpProtocolHandler::wrapAndSend couldn't find an active protocol for a message");
        return ZV_FAILURE;
    }
    slot->request.reset();
    slot->requestSerial = 0;
    const bool wantsSession = protocol->requiresSessionId();
    // Only exchanges that need a session are held back here; those that do not can run before one
    // is open.
    if (m_sessionId.empty() && wantsSession) {
        ZVLOG_OBJ_DEBUG(this, "Discarding send attempt because we're not logged in");
        return ZV_OK;
    }
    std::string user;
    std::string password;
    if (auth == ZVAuthUser) {
        // The user's own name and password need an https address unless plain credentials were
        // explicitly allowed. The check comes before they are copied, and a refusal leaves the
        // slot without a request.
        if (!isHttps(url)) {
            if (!m_allowPlainCredentials) {
                ZVLOG_OBJ_ERROR(this, "Refusing to send the user's credentials over an unencrypted link to %s",
                            ZVServiceLog::url(url).c_str());
                return ZV_FAILURE;
            }
            ZVLOG_OBJ_WARN(this, "Authenticating over an unencrypted link");
        }
        user = m_user;
        password = m_password;
    } else if (auth != ZVAuthNone) {
        if (m_guestLogin.empty())
            ZVLOG_OBJ_WARN(this, "No guest login configured: sending without authorization");
        // The guest login serves as both name and password, so "abc" is sent as "abc:abc". If it
        // is empty, the header below is left out.
        user = password = m_guestLogin;
    }
    // The session goes only where the exchange needs it.
    std::string envelope = ZVSoapEnvelope::build(ns, wantsSession ? m_sessionId : std::string(), retry,
                                                 static_cast<uint64_t>(PR_Now()), id, body);
    // The envelope has to be logged here because its text is moved into the request below.
    logSend(url, envelope);
    std::unique_ptr<ZVHttpRequest> request(
        new ZVHttpRequest(nullptr, httpProtocol, url, m_commands, m_proxy, nullptr, SERVICE_PRIORITY));
    // httpResultIn falls back on this id when the answer does not name one.
    request->setMsgId(id);
    request->setBody(std::move(envelope));
    // SOAP 1.1 travels as text/xml; a strict server refuses a post without it.
    request->addHeaderLine("Content-Type: text/xml; charset=utf-8");
    request->addHeaderLine("SOAPAction: \"\"");
    if (!user.empty() || !password.empty()) {
        std::string credentials = user + ":" + password;
        request->addHeaderLine("Authorization: Basic " + ZVBase64::Encode(ZVByteRange(credentials), false));
        std::fill(credentials.begin(), credentials.end(), '\0');
    }
    // The serial is read before the move, which leaves the local pointer empty.
    slot->requestSerial = request->serial();
    slot->request = std::move(request);
    // The transport is made on a slot's first send, or on the first one after it was dropped;
    // otherwise the existing one is used again.
    if (!slot->scheduler && !makeTransport(*slot)) {
        ZVLOG_OBJ_ERROR(this, "Failed to create ZVNetcore #%d for ZVHttpProtocolHandler",
                        static_cast<int>(slot - m_slots));
        return ZV_OK;
    }
    slot->request->send(slot->scheduler.get());
    return ZV_OK;
}

// Takes a finished request from its slot, parses the answer and lets the protocol judge it. A
// result whose request has since been replaced or dropped matches no slot and is ignored.
void ZVHttpProtocolHandler::httpResultIn(ZVHttpRequest* request, uint64_t serial, ZVResult result,
                                         const std::string& errorText, ZVResult proxyResult)
{
    Slot* slot = nullptr;
    for (Slot& s : m_slots) {
        // The serial first: the pointer may name a request freed since.
        if (s.request && s.requestSerial == serial && s.request.get() == request) {
            slot = &s;
            break;
        }
    }
    if (!slot) {
        ZVLOG_OBJ_WARN(this, "ZVHttpProtocolHandler::httpResultIn couldn't find an active protocol for a result");
        return;
    }
    // This share keeps the protocol valid to the end of the method, even when handling the answer
    // empties its slot.
    boost::shared_ptr<ZVProtocol> protocol(slot->protocol);
    const ZVBuf* returned = request->getReturnText();
    std::string text;
    const bool haveText = returned != nullptr;
    ZVSoapEnvelope::Answer answer;
    if (!haveText) {
        ZVLOG_OBJ_ERROR(this, "Empty ZVHttpRequest result");
    } else {
        // The text is copied with its length, so it does not depend on a terminating null or on
        // the request staying alive.
        text.assign(returned->data, returned->length);
        if (ZVLog_logInfo.load(std::memory_order_relaxed)) {
            const std::string shown = ZVServiceLog::redactXml(text);
            if (result == ZV_OK)
                ZVLOG_OBJ_INFO(this, "HTTP Result: %s", shown.c_str());
            else
                ZVLOG_OBJ_INFO(this, "HTTP Error result in, error code = %u: %s",
                               request->getHttpErrorCode(), shown.c_str());
        }
        ZVSoapEnvelope::parse(text.c_str(), text.size(), ZVProtocol::serviceNamespace(), &answer);
        if (!answer.parsed)
            ZVLOG_OBJ_ERROR(this, "Invalid xml from a service");
        else if (!answer.body)
            ZVLOG_OBJ_ERROR(this, "Missing soap stanza");
    }
    const ZVStanza* body = answer.parsed ? answer.body : nullptr;
    const ZVStanza* zoneAuth = answer.parsed ? answer.zoneAuth : nullptr;
    std::string messageId = answer.messageId.empty() ? request->getMsgId() : answer.messageId;
    // A 200 whose body is a fault is the server's error, never a result.
    ZVResult effective = result;
    if (result == ZV_OK && body && ZVSoapEnvelope::fault(body))
        effective = ZV_MSG_SERVER_ERROR;
    const char* textPtr = haveText ? text.c_str() : nullptr;
    const int style = effective == ZV_OK ? styleResult : styleError;
    // The URL is copied because the protocol may send again while it handles the answer, and that
    // frees this request.
    const std::string url = request->getUrl();
    // Both values must be taken before the protocol runs, since handling the answer may end the
    // session.
    const uint64_t forgotten = m_forgotten;
    const bool hadSession = !m_sessionId.empty();
    bool accepted = false;
    const bool ran = guarded(protocol, "answer", [&] {
        const bool statusPosted = protocol->preMsgLoginStatus(textPtr, body, effective, errorText, proxyResult);
        // A ZV_OK result without a body is not handed over. It stays unaccepted and is reported as
        // bad data below. An error without a body does go to the protocol.
        if (!(body == nullptr && effective == ZV_OK)) {
            accepted = protocol->msgAndWrapper(textPtr, body, *this, m_events, url, messageId, style, effective,
                                               zoneAuth, statusPosted);
        }
    });
    if (!ran) {
        // The exchange has had its failure; its answer opens nothing.
        if (slotOf(protocol.get()) && protocol->done())
            deleteActiveProtocol(protocol.get());
        return;
    }
    if (!accepted) {
        ZVLOG_OBJ_WARN(this, "Protocol rejected the response to a message it sent");
        if (effective == ZV_OK) {
            // Nobody else tells the owner that this answer was unusable; the
            // exchange itself goes on to its time-outs.
            m_events.add(ZVCoreMsg_createTransferError(ZV_ERR_BAD_DATA, 0, "unusable answer from the service"));
        }
    } else if (effective == ZV_OK && !answer.sessionId.empty() && forgotten == m_forgotten &&
               (hadSession || !protocol->requiresSessionId()) &&
               strcasecmp(answer.sessionId.c_str(), m_sessionId.c_str()) != 0) {
        // Taken only from an answer its exchange accepted as a result; while
        // no session is open, only from one that may open a session (not a
        // late answer after a logout), and never from the answer during
        // which the session was let go (the SessionEnd's).
        ZVLOG_OBJ_INFO(this, "New session %s", ZVServiceLog::sessionId(answer.sessionId).c_str());
        // The comparison above ignores case, so an id that differs only in case leaves the stored
        // spelling unchanged.
        m_sessionId = answer.sessionId;
    }
    // The slot is looked up again because the protocol may have left it while handling the answer.
    Slot* still = slotOf(protocol.get());
    if (!still)
        return;
    if (accepted && protocol->done()) {
        // Only an accepted answer removes the protocol here; after a rejected one, a protocol that
        // is done is left for tick to collect.
        deleteActiveProtocol(protocol.get());
    } else if (still->requestSerial == serial) {
        // The serial still matches only if the protocol sent nothing new meanwhile. Without that
        // check, a follow-up request would be thrown away with the old one.
        still->request.reset();
        still->requestSerial = 0;
    }
}

// Picks the error code and text for a failed answer. The fault string decides only when the result
// is ZV_OK or ZV_MSG_SERVER_ERROR; other codes are returned unchanged with an empty text. A null
// text pointer is allowed.
ZVResult ZVHttpProtocolHandler::parseErrorInfo(const ZVStanza* stanza, std::string* text, ZVResult result)
{
    std::string local;
    std::string& out = text ? *text : local;
    out.clear();
    ZVResult code = result;
    if (result == ZV_OK || result == ZV_MSG_SERVER_ERROR) {
        const std::string fault = ZVSoapEnvelope::faultString(stanza);
        if (!fault.empty()) {
            code = ZVSoapEnvelope::interpretFaultString(fault);
            out = fault;
        } else {
            // Without a fault string, ZV_OK becomes ZV_FAILURE, while a server error keeps its
            // code.
            code = result == ZV_OK ? ZV_FAILURE : ZV_MSG_SERVER_ERROR;
        }
    }
    // The relogin event is posted whether the code came from the fault string or was passed in, so
    // each call with such an error posts one.
    if (code == ZV_ERR_RELOGIN)
        m_events.add(ZVCoreMsg_createReloginEvent());
    return code;
}
