/*
 * Declares a protocol that makes one request for a BitTorrent report and waits for its answer.
 * kickoff sends, msgAndWrapper handles the answer and failedOnTimeout ends the wait; finished()
 * shows when the request is over. The parts of the message come from const functions, so they can
 * be built without sending anything or changing the request's state.
 */
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVPeerTypeMap.h"
#include "ZVSingleIqProtocol.h"

class ZVServiceAddresses;

// An ordinary BitTorrent download's report to the central service (start,
// completion, cancel); the answer becomes one ZV_XMPP_TOKENFORTORRENT event
// with nothing in it but the outcome.
class ZVBitTorrentMessageProtocol : public ZVSingleIqProtocol {
public:
    // The values have gaps, so 3 and 4 have no message. They also go into the posted events as the
    // type, so a changed number would reach the receivers of those events.
    enum Subtype { BTStart = 1, BTComplete = 2, BTCancel = 5 };

    // size, numberOfFiles, transferBPS, percentComplete: negative is not
    // sent. counters may be empty.
    ZVBitTorrentMessageProtocol(int32_t subtype, uint32_t torrentNumber, const std::string& infoHashText,
                                const std::string& peerId, int64_t size, int32_t numberOfFiles,
                                const std::string& torrentInstanceId, int32_t transferBPS, int32_t percentComplete,
                                const std::string& transferType, const boost::shared_ptr<ZVPeerTypeMap>& counters,
                                void* cookie, const std::string& rssUrl, const std::string& trackerURL,
                                uint64_t realBytesTransferred);

    // Empty for a subtype without a message.
    static std::string commandForSubType(ZVServiceAddresses& addresses, int32_t subtype);

    // Answers are taken only through msgAndWrapper, so this one claims nothing.
    bool msgNoWrapper(const ZVStanza*, ZVProtocolHandler&, ZVTSQueue*, const char*) override { return false; }
    bool msgAndWrapper(const char* text, const ZVStanza* body, ZVProtocolHandler& handler, ZVTSQueue& events,
                       const std::string& url, const std::string& messageId, int style, ZVResult result,
                       const ZVStanza* zoneAuth, bool loginStatusPosted) override;
    void kickoff(ZVProtocolHandler& handler, ZVTSQueue& events) override;
    // Empty, like errorResult, because msgAndWrapper posts the outcome itself.
    void successResult(const char*, ZVProtocolHandler&, ZVTSQueue&, void*) override {}
    void errorResult(int, const char*, ZVProtocolHandler&, ZVTSQueue&, void*) override {}
    bool finished() const override { return m_finished; }
    void failedOnTimeout(ZVProtocolHandler& handler, ZVTSQueue* events) override;

    std::string command(ZVServiceAddresses& addresses) const;
    std::string jid(ZVServiceAddresses& addresses) const;
    std::string nameSpace(ZVServiceAddresses& addresses) const;
    std::string response(ZVServiceAddresses& addresses) const;
    std::string buildBody(ZVServiceAddresses& addresses) const;

private:
    void postError(ZVTSQueue& events, ZVResult code, const char* text);

    int32_t m_subtype;
    std::string m_infoHash;
    std::string m_peerId;
    int64_t m_size;
    int32_t m_numberOfFiles;
    std::string m_torrentInstanceId;
    int32_t m_transferBPS;
    int32_t m_percentComplete;
    std::string m_transferType;
    boost::shared_ptr<ZVPeerTypeMap> m_counters;
    // Never dereferenced or freed by this class; it is passed along in the events for the caller
    // to recognise.
    void* m_cookie;
    std::string m_rssUrl;
    std::string m_trackerURL;
    uint64_t m_realBytes;
    // Set by an out-of-range subtype, a failed send, a final answer or a timeout, and never
    // cleared again.
    bool m_finished;
};
