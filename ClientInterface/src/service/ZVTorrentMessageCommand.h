/*
 * Holds the arguments of one transfer message from construction until Execute turns them into a
 * protocol object for the thread it is given.
 */
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVCommand.h"

class ZVEmailTransaction;
class ZVTorrentStatusService;

// Starts one package transfer message (ZVXmppTorrentMessageProtocol).
class ZVTorrentMessageCommand : public ZVCommand {
public:
    // The node id comes before the mail here but after the mail cookie in the protocol's
    // constructor, so Execute cannot pass the fields on in this order.
    ZVTorrentMessageCommand(int32_t subtype, uint32_t torrentNumber,
                            const boost::shared_ptr<ZVTorrentStatusService>& record, const std::string& peerId,
                            int32_t role, int32_t rate, const std::string& status, int32_t percent, void* cookie,
                            const std::string& preferedSPNodeId, const boost::shared_ptr<ZVEmailTransaction>& email,
                            void* mailCookie, int dInProgressType, const std::string& httpUrl)
        : ZVCommand(cookie), m_subtype(subtype), m_torrentNumber(torrentNumber), m_record(record), m_peerId(peerId),
          m_role(role), m_rate(rate), m_status(status), m_percent(percent), m_preferedSPNodeId(preferedSPNodeId),
          m_email(email), m_mailCookie(mailCookie), m_dInProgressType(dInProgressType), m_httpUrl(httpUrl)
    {
    }
    // To be run once: it empties m_record and m_email, so a second run would send a message
    // without either.
    void Execute(ZVProtocolThread& thread) override;

private:
    int32_t m_subtype;
    uint32_t m_torrentNumber;
    boost::shared_ptr<ZVTorrentStatusService> m_record;
    std::string m_peerId;
    int32_t m_role;
    int32_t m_rate;
    std::string m_status;
    int32_t m_percent;
    std::string m_preferedSPNodeId;
    boost::shared_ptr<ZVEmailTransaction> m_email;
    // Goes back with the mail's result event, while the transfer's events carry the base class's
    // m_cookie.
    void* m_mailCookie;
    int m_dInProgressType;
    std::string m_httpUrl;
};
