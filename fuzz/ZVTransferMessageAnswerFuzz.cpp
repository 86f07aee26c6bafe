// Reads arbitrary bytes as the service's answer to a DStart and to a
// DComplete. Checks that a result answer always ends the exchange with
// exactly one token event for the request's subtype; that a success names
// the request's transfer (in any case of letters) and keeps every
// three-valued option within its three values; and that a DComplete
// success never carries a tracker or a token.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVCoreMsg.h"
#include "ZVEmailTransaction.h"
#include "ZVLog.h"
#include "ZVProtocol.h"
#include "ZVProtocolHandler.h"
#include "ZVServiceAddresses.h"
#include "ZVSoapEnvelope.h"
#include "ZVStanza.h"
#include "ZVTSQueue.h"
#include "ZVTorrentStatusService.h"
#include "ZVXmppTorrentMessageProtocol.h"

namespace {

const char* const NS = "http://svc.test/services/0.8.0";
const char* const ID = "0000000000000000000000000102030405060708090A0B0C0D0E0F1011121314";

// The transport as the answer reader sees it: the address table and the
// fault parser, nothing sent.
class Handler : public ZVProtocolHandler {
public:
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
        *text = ZVSoapEnvelope::faultString(stanza);
        return text->empty() ? result : ZVSoapEnvelope::interpretFaultString(*text);
    }
    std::string getUserName() const override { return "u"; }
    ZVServiceAddresses& serviceAddresses() override { return addresses; }
    void forceNewSoapSession() override {}
    void forgetOldSession(const std::string&) override {}

    ZVServiceAddresses addresses;
};

bool tristate(ZV_Tristate t) { return t == ZV_TRISTATE_FALSE || t == ZV_TRISTATE_TRUE || t == ZV_TRISTATE_UNSET; }

void check(int subtype, const ZVSoapEnvelope::Answer& a, Handler& h)
{
    boost::shared_ptr<ZVTorrentStatusService> record(new ZVTorrentStatusService());
    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<unsigned char>(i + 1);
    record->m_hash = ZVTorrentHash(bytes);
    ZVXmppTorrentMessageProtocol m(subtype, 1, record, "PEER", 0, 0, "starting", 0, nullptr,
                                   boost::shared_ptr<ZVEmailTransaction>(), nullptr, "", 0, "");
    ZVTSQueue events(ZVCoreMsg_destroyPayload);
    const std::string url = h.addresses.addressOf(subtype == 1 ? "DStart" : "DComplete");
    const bool taken =
        m.msgAndWrapper(nullptr, a.body, h, events, url, m.idText(), 0, ZV_OK, a.zoneAuth, false);
    if (!taken || !m.finished() || events.size() != 1)
        std::abort();
    ZVCoreMsg* e = static_cast<ZVCoreMsg*>(events.dequeueNoWait());
    const XMPPTokenForTorrentEventParams* p = ZVCoreMsg_params<XMPPTokenForTorrentEventParams>(e);
    if (e->type != ZV_XMPP_TOKENFORTORRENT || !p || p->type != subtype || !p->torrentId)
        std::abort();
    if (e->value == 0) {
        if (!boost::algorithm::iequals(p->torrentId, ID))
            std::abort();
        if (!tristate(p->leaveEncrypted) || !tristate(p->httpEncrypted) || !tristate(p->noP2PPermitted))
            std::abort();
        if (subtype == 2 && (p->tracker || p->token))
            std::abort();
        if (subtype == 1 && (!p->tracker || !p->token))
            std::abort();
    }
    ZVCoreMsg_destroy(e);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every unusable answer is logged as an error; thousands a second say
    // nothing.
    ZVLog_logLevels(false, false, false, false);
    ZVProtocol::setServiceNamespace(NS);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Handler h;
    static bool once = false;
    if (!once) {
        h.addresses.setAddressOf("DStart", "https://svc.test/services/DStart", NS);
        h.addresses.setAddressOf("DComplete", "https://svc.test/services/DComplete", NS);
        once = true;
    }
    ZVSoapEnvelope::Answer a;
    ZVSoapEnvelope::parse(reinterpret_cast<const char*>(data), size, NS, &a);
    check(1, a, h);
    check(2, a, h);
    return 0;
}
