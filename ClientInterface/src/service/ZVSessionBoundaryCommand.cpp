/*
 * Turns a queued session start or end into a protocol on the service thread, and makes sure the
 * end's completion callback is either handed to that protocol or run by the command's destructor.
 */
#include "ZVSessionBoundaryCommand.h"

#include <boost/shared_ptr.hpp>

#include "ZVProtocolThread.h"
#include "ZVXmppSessionBoundaryProtocol.h"

ZVSessionBoundaryCommand::ZVSessionBoundaryCommand(const std::string& nodeId, const std::string& peerId, void* cookie)
    : ZVCommand(cookie), m_isStart(true), m_nodeId(nodeId), m_peerId(peerId), m_reasonCode(0), m_timeOffset(0)
{
}

ZVSessionBoundaryCommand::ZVSessionBoundaryCommand(const std::string& sessionId, int32_t reasonCode,
                                                   const std::string& reason, int32_t timeOffset,
                                                   const std::string& ussData, void* cookie)
    : ZVCommand(cookie), m_isStart(false), m_sessionId(sessionId), m_reasonCode(reasonCode), m_reason(reason),
      m_timeOffset(timeOffset), m_ussData(ussData)
{
}

ZVSessionBoundaryCommand::~ZVSessionBoundaryCommand()
{
    // Still set only if Execute never handed it over: the command was dropped unexecuted, or its
    // session id was empty.
    if (m_onDone)
        m_onDone();
}

void ZVSessionBoundaryCommand::Execute(ZVProtocolThread& thread)
{
    if (m_isStart) {
        thread.kickoffProtocol(
            boost::shared_ptr<ZVProtocol>(new ZVXmppSessionBoundaryProtocol(m_nodeId, m_peerId, m_cookie)));
        return;
    }
    if (m_sessionId.empty())
        return;
    ZVXmppSessionBoundaryProtocol* end =
        new ZVXmppSessionBoundaryProtocol(m_sessionId, m_reasonCode, m_reason, m_timeOffset, m_ussData, m_cookie);
    end->setOnDone(std::move(m_onDone));
    // A moved-from std::function has an unspecified state; clearing it keeps the destructor from
    // reporting the same end twice.
    m_onDone = nullptr;
    thread.kickoffProtocol(boost::shared_ptr<ZVProtocol>(end));
    m_ussData.clear();
}
