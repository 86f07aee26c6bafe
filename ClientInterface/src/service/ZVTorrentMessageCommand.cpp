/*
 * Turns the stored fields into a running exchange: Execute builds the protocol from them, hands it
 * to the thread, then drops its own shares of the record and mail.
 */
#include "ZVTorrentMessageCommand.h"

#include "ZVEmailTransaction.h"
#include "ZVProtocolThread.h"
#include "ZVTorrentStatusService.h"
#include "ZVXmppTorrentMessageProtocol.h"

void ZVTorrentMessageCommand::Execute(ZVProtocolThread& thread)
{
    thread.kickoffProtocol(boost::shared_ptr<ZVProtocol>(new ZVXmppTorrentMessageProtocol(
        m_subtype, m_torrentNumber, m_record, m_peerId, m_role, m_rate, m_status, m_percent, m_cookie, m_email,
        m_mailCookie, m_preferedSPNodeId, m_dInProgressType, m_httpUrl)));
    // The exchange holds its own shares from here on.
    m_record.reset();
    m_email.reset();
}
