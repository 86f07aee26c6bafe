// Feeds arbitrary answer bodies, as results and as faults, to the readers of
// the discovery, session and profile answers (FindServices,
// FindClientServices, SessionStart with its userProfile, SessionEnd,
// SessionKeepAlive, NodeProfile), each exchange built as the service thread
// builds it and answered under its own message id from its own address.
// Checks that a result answer always ends the exchange with its outcome
// event (carrying the caller's cookie, first and exactly once; a session
// end has none), that a fault
// posts at most one outcome, that every record posted is of a kind the
// records know (and frees cleanly), that the profile reader's rates are
// finite numbers, and that an upgrade offer has its URL and build id and
// names the answering address as its source.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVCoreMsg.h"
#include "ZVFindClientServicesProtocol.h"
#include "ZVFindServicesProtocol_8.h"
#include "ZVLog.h"
#include "ZVProfile.h"
#include "ZVProtocol.h"
#include "ZVProtocolHandler.h"
#include "ZVServiceAddresses.h"
#include "ZVSoapEnvelope.h"
#include "ZVStanza.h"
#include "ZVTSQueue.h"
#include "ZVUserProfileProtocol.h"
#include "ZVXmppSendProfileProtocol.h"
#include "ZVXmppSessionBoundaryProtocol.h"
#include "ZVXmppSessionKeepAliveProtocol.h"

namespace {

const std::string kNs = "http://svc.test/services/0.8.0";
const std::string kUrl = "https://svc.test/services/x";

// The transport as an exchange sees it: every send succeeds, faults are
// read as the real transport reads them.
class FuzzHandler : public ZVProtocolHandler {
public:
    explicit FuzzHandler(ZVTSQueue& events) : m_events(events)
    {
        for (const char* n : {"FindServices", "FindClientServices", "SessionStart", "SessionEnd", "SessionKeepAlive",
                              "NodeProfile"})
            m_table.setAddressOf(n, kUrl, kNs);
    }
    void kickoffProtocol(const boost::shared_ptr<ZVProtocol>&) override {}
    boost::shared_ptr<ZVProtocol> findLocalId(uint32_t) override { return boost::shared_ptr<ZVProtocol>(); }
    void tick() override {}
    void attemptTimedOut(ZVProtocol*) override {}
    bool iqMessageIn() override { return false; }
    bool xmppMessageIn() override { return false; }
    void httpResultIn(ZVHttpRequest*, uint64_t, ZVResult, const std::string&, ZVResult) override {}
    void successResult(const char*, uint32_t, void*) override {}
    void errorResult(int, const char*, uint32_t, void*) override {}
    void startReconnect() override {}
    ZVResult wrapAndSend(ZVProtocol*, const std::string&, const std::string&, ZVAuthType, const std::string&,
                         unsigned int, int, int) override
    {
        return ZV_OK;
    }
    ZVResult wrapAndSend(ZVProtocol*, const std::string&, const std::string&, ZVAuthType, const std::string&,
                         unsigned int, const std::string&, int) override
    {
        return ZV_OK;
    }
    ZVResult parseErrorInfo(const ZVStanza* stanza, std::string* text, ZVResult result) override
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
                code = result == ZV_OK ? ZV_FAILURE : ZV_MSG_SERVER_ERROR;
            }
        }
        if (code == ZV_ERR_RELOGIN)
            m_events.add(ZVCoreMsg_createReloginEvent());
        return code;
    }
    std::string getUserName() const override { return "user"; }
    ZVServiceAddresses& serviceAddresses() override { return m_table; }
    void forceNewSoapSession() override {}
    void forgetOldSession(const std::string&) override {}

private:
    ZVTSQueue& m_events;
    ZVServiceAddresses m_table;
};

struct Exchange {
    const char* name;
    int32_t outcome; // the kind of the exchange's outcome event (-1: it has none)
    std::function<boost::shared_ptr<ZVProtocol>(void* cookie)> make;
};

bool numberOrDefault(double v, double fallback)
{
    return v == fallback || std::isfinite(v);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Bad answers are logged; thousands a second say nothing.
    ZVLog_logLevels(false, false, false, false);
    ZVProtocol::setServiceNamespace(kNs);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the exchange and whether the answer is a fault.
    const uint8_t pick = data[0];
    const std::string inner(reinterpret_cast<const char*>(data + 1), size - 1);
    static const std::vector<Exchange> exchanges = {
        {"FindServices", ZV_XMPP_FINDCLIENTSERVICES,
         [](void* c) { return boost::shared_ptr<ZVProtocol>(new ZVFindServicesProtocol_8(false, c)); }},
        {"FindClientServices", ZV_XMPP_FINDCLIENTSERVICES,
         [](void* c) { return boost::shared_ptr<ZVProtocol>(new ZVFindClientServicesProtocol(c)); }},
        {"SessionStart", ZV_XMPP_SESSIONSTART,
         [](void* c) { return boost::shared_ptr<ZVProtocol>(new ZVXmppSessionBoundaryProtocol("N", "P", c)); }},
        {"SessionEnd", -1,
         [](void* c) {
             return boost::shared_ptr<ZVProtocol>(new ZVXmppSessionBoundaryProtocol("sid", 1000, "r", 0, "", c));
         }},
        {"SessionKeepAlive", ZV_XMPP_SETKEEPALIVE,
         [](void* c) { return boost::shared_ptr<ZVProtocol>(new ZVXmppSessionKeepAliveProtocol("", 600000, c)); }},
        {"NodeProfile", ZV_XMPP_SENDPROFILERESULT,
         [](void* c) {
             return boost::shared_ptr<ZVProtocol>(
                 new ZVXmppSendProfileProtocol(boost::shared_ptr<ZVProfile>(new ZVProfile()), c));
         }},
    };
    const Exchange& ex = exchanges[pick % exchanges.size()];
    const bool fault = (pick / exchanges.size()) % 2 == 1;

    ZVTSQueue events(ZVCoreMsg_destroyPayload);
    FuzzHandler handler(events);
    int cookieTarget = 0;
    void* const cookie = &cookieTarget;
    boost::shared_ptr<ZVProtocol> p = ex.make(cookie);
    p->kickoff(handler, events);
    // A kickoff posts nothing when the send succeeds.
    if (events.size() != 0)
        std::abort();

    const std::string text = "<?xml version=\"1.0\"?><soapenv:Envelope xmlns:soapenv=\"" +
                             std::string(ZVSoapEnvelope::SOAP_NS) + "\" xmlns=\"" + kNs + "\"><soapenv:Header>"
                             "<Message id=\"" + p->idText() + "\"/></soapenv:Header><soapenv:Body>" + inner +
                             "</soapenv:Body></soapenv:Envelope>";
    ZVSoapEnvelope::Answer answer;
    ZVSoapEnvelope::parse(text.data(), text.size(), kNs, &answer);
    if (!answer.parsed || !answer.body)
        return 0;
    const ZVResult result = fault ? ZV_MSG_SERVER_ERROR : ZV_OK;
    const bool taken = p->msgAndWrapper(text.c_str(), answer.body, handler, events, kUrl, answer.messageId,
                                        fault ? 4 : 0, result, answer.zoneAuth, false);
    // The answer names this exchange's id and comes from its address.
    if (!taken)
        std::abort();

    std::vector<ZVCoreMsg*> posted;
    while (ZVCoreMsg* m = static_cast<ZVCoreMsg*>(events.dequeueNoWait()))
        posted.push_back(m);
    size_t outcomes = 0;
    for (ZVCoreMsg* m : posted) {
        if (!ZVCoreMsg_isKnownKind(m->type))
            std::abort();
        if (m->type == ex.outcome) {
            ++outcomes;
            if (m->cookie != cookie)
                std::abort();
        }
        if (m->type == ZV_XMPP_SENDPROFILERESULT) {
            const XMPPSendProfileResultParams* r = ZVCoreMsg_params<XMPPSendProfileResultParams>(m);
            if (!r || !numberOrDefault(r->crashReportRate, 1.0) || !numberOrDefault(r->showPopupAdRate, 1.0))
                std::abort();
        }
        if (m->type == ZV_XMPP_UPGRADEMSGARRIVED) {
            // Only with a URL and a build id, and from the answering address.
            const XMPPUpgradeArrivedParams* u = ZVCoreMsg_params<XMPPUpgradeArrivedParams>(m);
            if (!u || !u->url || !*u->url || !u->buildId || !*u->buildId || !u->source || kUrl != u->source)
                std::abort();
        }
    }
    if (!fault && ex.outcome == -1) {
        if (!p->finished() || !posted.empty())
            std::abort();
    } else if (!fault) {
        if (!p->finished() || outcomes != 1 || posted.empty() || posted[0]->type != ex.outcome)
            std::abort();
    } else if (outcomes > 1) {
        std::abort();
    }
    for (ZVCoreMsg* m : posted)
        ZVCoreMsg_destroy(m);

    // The user profile reader on every element of the body: texts only.
    if (!fault) {
        std::function<void(const ZVStanza&)> walk = [&](const ZVStanza& s) {
            std::string email, name, id, user;
            ZVUserProfileProtocol::parseStanzas(&s, &email, &name, &id, &user);
            if (email.size() + name.size() + id.size() + user.size() > 4 * text.size())
                std::abort();
            for (const auto& c : s.children)
                walk(*c);
        };
        walk(*answer.body);
    }
    return 0;
}
