#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVSingleIqProtocol.h"

class ZVEmailTransaction;
class ZVServiceAddresses;
class ZVTorrentStatusService;

// A package transfer's report to the central service (publish, download
// start, completion, token request, cancel, forward, progress, stream
// start) and its answer, which becomes one ZV_XMPP_TOKENFORTORRENT event
// carrying what the transfer needs next, and a ZV_XMPP_PUBLISHMAILRESULT
// event when the message carried an e-mail.
class ZVXmppTorrentMessageProtocol : public ZVSingleIqProtocol {
public:
    enum Subtype {
        Publish = 0, DStart = 1, DComplete = 2, ReqToken = 3, PComplete = 4, DCancel = 5, PCancel = 6,
        FStart = 7, DInProgress = 8, SDStart = 9
    };

    ZVXmppTorrentMessageProtocol(int32_t subtype, uint32_t torrentNumber,
                                 const boost::shared_ptr<ZVTorrentStatusService>& record, const std::string& peerId,
                                 int32_t role, int32_t transferBPS, const std::string& transferStatus,
                                 int32_t percentComplete, void* cookie,
                                 const boost::shared_ptr<ZVEmailTransaction>& email, void* mailCookie,
                                 const std::string& preferedSPNodeId, int dInProgressType,
                                 const std::string& httpUrl);
    ~ZVXmppTorrentMessageProtocol() override;

    // The message (and service) name of a subtype: a publish goes as
    // "PStart" where the table knows that service, else as "Publish"; an
    // invalid subtype has none (empty).
    static std::string commandForSubType(ZVServiceAddresses& addresses, int32_t subtype);

    bool msgNoWrapper(const ZVStanza*, ZVProtocolHandler&, ZVTSQueue*, const char*) override { return false; }
    bool msgAndWrapper(const char* text, const ZVStanza* body, ZVProtocolHandler& handler, ZVTSQueue& events,
                       const std::string& url, const std::string& messageId, int style, ZVResult result,
                       const ZVStanza* zoneAuth, bool loginStatusPosted) override;
    void kickoff(ZVProtocolHandler& handler, ZVTSQueue& events) override;
    void successResult(const char*, ZVProtocolHandler&, ZVTSQueue&, void*) override {}
    void errorResult(int, const char*, ZVProtocolHandler&, ZVTSQueue&, void*) override {}
    bool finished() const override { return m_finished; }
    const int* timeoutValues() const override;
    void failedOnTimeout(ZVProtocolHandler& handler, ZVTSQueue* events) override;

    // "Ignore" for an invalid subtype.
    std::string command(ZVServiceAddresses& addresses) const;
    std::string jid(ZVServiceAddresses& addresses) const;
    std::string nameSpace(ZVServiceAddresses& addresses) const;
    // "IgnoreResult" for an invalid subtype.
    std::string response(ZVServiceAddresses& addresses) const;
    // The request body for the address table's current state; empty when
    // the e-mail's package cannot be read (result in *error).
    std::string buildBody(ZVServiceAddresses& addresses, ZVResult* error);
    const std::string& transferIdText() const { return m_torrentId; }

private:
    void postError(ZVTSQueue& events, ZVResult code, const char* text, const char* authUrl);
    void readResult(const ZVStanza* result, ZVTSQueue& events, const std::string& authUrl);

    int32_t m_subtype;
    uint32_t m_torrentNumber;
    boost::shared_ptr<ZVTorrentStatusService> m_record;
    std::string m_peerId;
    int32_t m_role;
    int32_t m_transferBPS;
    std::string m_transferStatus;
    int32_t m_percentComplete;
    void* m_cookie;
    boost::shared_ptr<ZVEmailTransaction> m_email;
    void* m_mailCookie;
    std::string m_preferedSPNodeId;
    int m_dInProgressType;
    std::string m_httpUrl;
    bool m_finished;
    std::string m_torrentId;
};
