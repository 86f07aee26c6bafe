#include "ZVLayoutFiller.h"

#include <boost/bind/bind.hpp>

#include "ZVBitField.h"
#include "ZVDownload.h"
#include "ZVLiveStreamLayout.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVRuntime.h"
#include "ZVSwarmConn.h"
#include "ZVSwarmConnLive.h"

namespace {

// A window's question is only worth sending with an unknown piece in it.
bool fillerAllKnown(const ZVBitField& bits)
{
    return bits.m_setCount >= bits.m_size;
}

}  // namespace

ZVLayoutFiller::ZVLayoutFiller(ZVLiveStreamLayout* layout, ZVNetCore& netCore, const LiveEdge& liveEdge)
    : m_layout(layout), m_netCore(netCore), m_liveEdge(liveEdge), m_headMode(true), m_cursor(0), m_counter(0)
{
}

unsigned int ZVLayoutFiller::headIndex() const
{
    // The newest piece known, or the one the stream is publishing now when
    // that lies further on: the window follows the stream, not only what
    // the layout has heard of.
    const unsigned int high = m_layout->highIndex();
    const unsigned int edge = m_liveEdge ? m_liveEdge() : 0xFFFFFFFFu;
    return edge != 0xFFFFFFFFu && edge > high ? edge : high;
}

ZVLayoutFiller::~ZVLayoutFiller()
{
    m_netCore.unschedule(this, true);
}

void ZVLayoutFiller::ask(ZVDownload* download, unsigned int first, const ZVBitField& known)
{
    ZVSwarmConn* swarm = dynamic_cast<ZVSwarmConn*>(&download->getConn());
    if (swarm != nullptr)
        swarm->live().sendRequestSizes(first, known);
    m_asked[download] = PR_Now();
}

void ZVLayoutFiller::sendHeadRequest(ZVDownload* download)
{
    // The window ends with the head piece itself.
    const unsigned int high = headIndex();
    const unsigned int start = high >= WINDOW ? high - WINDOW + 1 : 0;
    ZVBitField bits(WINDOW, nullptr);
    m_layout->knownPiecesFrom(start, &bits);
    if (fillerAllKnown(bits)) {
        sendNormalRequest(download);
        return;
    }
    ask(download, start, bits);
}

void ZVLayoutFiller::sendNormalRequest(ZVDownload* download)
{
    ZVBitField bits(WINDOW, nullptr);
    bool unknown = false;
    for (int tries = 0; tries < 9 && !unknown; ++tries) {
        const unsigned int low = m_layout->lowIndex();
        if (m_cursor <= low) {
            // The oldest window wanted is done: start again from the newest.
            m_headMode = false;
            m_cursor = headIndex() == 0xFFFFFFFFu ? headIndex() : headIndex() + 1;
        }
        m_cursor = m_cursor <= static_cast<uint64_t>(low) + WINDOW ? low : m_cursor - WINDOW;
        bits = ZVBitField(WINDOW, nullptr);
        m_layout->knownPiecesFrom(m_cursor, &bits);
        unknown = !fillerAllKnown(bits);
    }
    if (unknown)
        ask(download, m_cursor, bits);
}

void ZVLayoutFiller::sendRequest(ZVDownload* download)
{
    if (m_counter == 0)
        sendHeadRequest(download);
    else
        sendNormalRequest(download);
    m_counter = (m_counter + 1) % (m_headMode ? 10 : 3);
}

void ZVLayoutFiller::enableLive(ZVDownload* download, bool on)
{
    if (on) {
        if (m_layout->isComplete() || m_asked.count(download) > 0)
            return;
        if (m_asked.empty())
            m_netCore.sched(boost::bind(&ZVLayoutFiller::tick, this), tickInterval(), this);
        // Taking part from now on, even when there is nothing to ask yet.
        m_asked[download] = PR_Now();
        sendRequest(download);
        return;
    }
    m_asked.erase(download);
    if (m_asked.empty() || m_layout->isComplete())
        m_netCore.unschedule(this, false);
}

void ZVLayoutFiller::tick()
{
    if (m_layout->isComplete() || m_asked.empty())
        return;
    std::map<ZVDownload*, int64_t>::iterator oldest = m_asked.begin();
    for (std::map<ZVDownload*, int64_t>::iterator it = m_asked.begin(); it != m_asked.end(); ++it)
        if (it->second < oldest->second)
            oldest = it;
    // A peer takes one question in five seconds and drops the link on a
    // second one sooner: the one asked longest ago is asked again only when
    // its last question is that old, with a margin for timer delays.
    if (PR_Now() >= oldest->second + PEER_INTERVAL_US)
        sendRequest(oldest->first);
    m_netCore.sched(boost::bind(&ZVLayoutFiller::tick, this), tickInterval(), this);
}
