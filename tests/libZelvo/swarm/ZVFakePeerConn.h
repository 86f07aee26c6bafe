/*
 * Replaces a real peer with plain fields: the test writes rates and flags that the getters hand
 * back, and the send and choke calls update counters the test can read afterwards. Choke state
 * starts as choked and changes only through sendChoke and sendUnChoke, or by direct assignment.
 */
#pragma once

#include <string>

#include "ZVByteRange.h"
#include "ZVPeerConn.h"
#include "ZVRequest.h"

namespace zvtest {

// A peer connection that records what it is asked to do; tests set the
// figures the choker and the rate limiter read.
class FakePeerConn : public ZVPeerConn {
public:
    explicit FakePeerConn(ZVConnMan* man = nullptr, const std::string& addr = "127.0.0.1:6881")
        : m_man(man), m_addr(addr)
    {
    }

    ZVNetAddr getPeerAddr() const override { return ZVNetAddr(m_addr); }
    unsigned int uploadRate() override { return m_uploadRate; }
    unsigned int downloadRate() override { return m_downloadRate; }
    bool peerIsInterested() override { return m_interested; }
    // Interest matters here but not in takesEarlyUnchoke: an uninterested peer that is not
    // excluded answers false here and true there.
    bool wantsUnchoke() override { return m_interested && !m_excluded; }
    bool takesEarlyUnchoke() override { return !m_excluded; }
    unsigned int peerUnchokeTime() override { return m_unchokeRound; }

    void startSendBlock(const ZVRequest&, unsigned int length) override
    {
        ++m_blocksStarted;
        m_blockLength = length;
        // Progress restarts with each block, while m_bytesSent keeps the total over all blocks.
        m_blockSent = 0;
    }
    void continueSendBlock(const ZVByteRange& range) override
    {
        m_blockSent += range.length;
        m_bytesSent += range.length;
        // With m_queueGrowth set, two ranges of 1000 bytes leave 2000 queued; without it the
        // figure stays put. No method here lowers it, so a test that wants the queue to drain must
        // reset m_queued itself.
        m_queued += m_queueGrowth ? range.length : 0;
    }
    void finishSendBlock() override { ++m_blocksFinished; }
    unsigned int bytesQueued() override { return m_queued; }

    void sendChoke() override
    {
        // Only a change of state counts, so a choke sent to a new, still choked peer adds nothing.
        if (!m_choked)
            ++m_chokesSent;
        m_choked = true;
    }
    void sendUnChoke(unsigned int round) override
    {
        if (m_choked) {
            ++m_unchokesSent;
            // The round is stored only on the change from choked: unchoking in round 3 and again
            // in round 5 leaves 3.
            m_unchokeRound = round;
        }
        m_choked = false;
    }

    ZVConnMan* getConnMan() override
    {
        ++m_connManCalls;
        return m_man;
    }
    std::string banName() override { return m_addr.substr(0, m_addr.find(':')); }
    bool localRatePossible() override { return m_local; }

    ZVConnMan* m_man;
    std::string m_addr;
    unsigned int m_uploadRate = 0;
    unsigned int m_downloadRate = 0;
    bool m_interested = false;
    bool m_excluded = false;
    bool m_choked = true;
    bool m_local = false;
    unsigned int m_unchokeRound = 0;
    unsigned int m_chokesSent = 0;
    unsigned int m_unchokesSent = 0;
    // Sending: what reached the "socket", and whether it stays queued there.
    bool m_queueGrowth = false;
    unsigned int m_queued = 0;
    unsigned int m_blocksStarted = 0;
    unsigned int m_blocksFinished = 0;
    unsigned int m_blockLength = 0;
    unsigned int m_blockSent = 0;
    unsigned long long m_bytesSent = 0;
    int m_connManCalls = 0;
};

} // namespace zvtest
