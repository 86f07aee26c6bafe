/*
 * Keeps the channels in one vector and passes loading, start, ticks, HTTP results, shutdown and
 * saving on to them in list order. fromRssXml fills the list and leaves the system stopped;
 * initialize then hands each channel the loader, sink and folder and sets m_running, without which
 * tick and httpResult do nothing. Channels added later get the same stored bindings and the
 * default interval. addFeed looks the URL up first to refuse a duplicate.
 */
#include "ZVRssSystem.h"

#include "ZVLog.h"
#include "ZVRuntime.h"
#include "ZVStanza.h"
#include "ZVXmlFormatConsts.h"

namespace {

// Trims blanks at both ends and then takes decimal digits only, so a sign or an inner blank fails.
// Testing the 32-bit limit after each digit keeps the 64-bit sum from overflowing: 4294967295
// passes, 4294967296 is refused. *out is written only on success.
bool rssSystemDigits(const std::string& text, uint32_t* out)
{
    const size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return false;
    const size_t e = text.find_last_not_of(" \t\r\n") + 1;
    uint64_t v = 0;
    for (size_t i = b; i < e; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        if (v > 0xFFFFFFFFull)
            return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

ZVRssSystem::ZVRssSystem() : m_running(false), m_defaultInterval(3600) {}

ZVRssSystem::~ZVRssSystem()
{
    m_channels.clear();
    m_running = false;
}

void ZVRssSystem::fromRssXml(const ZVStanza* element)
{
    m_channels.clear();
    m_running = false;
    if (element == nullptr)
        return;
    for (const boost::shared_ptr<ZVStanza>& child : element->children) {
        if (child->tagMatches("DefaultInterval")) {
            // A missing or malformed value leaves the interval as it was before the load, 3600
            // after construction.
            uint32_t v = 0;
            if (rssSystemDigits(child->text, &v))
                m_defaultInterval = v;
        } else if (child->tagMatches("Channel")) {
            m_channels.push_back(
                boost::shared_ptr<ZVRssFeed>(new ZVRssFeed(*child, m_loader, m_sink, m_channelFolder)));
        } else {
            ZVLOG_OBJ_DEBUG(this, "Unrecognized RSSSystem stanza tag <%s>", child->tag.c_str());
        }
    }
}

void ZVRssSystem::initialize(const Loader& loader, const Sink& sink, const boost::filesystem::wpath& channelFolder)
{
    if (m_running)
        return;
    // Kept for the channels that addFeed creates later.
    m_loader = loader;
    m_sink = sink;
    m_channelFolder = channelFolder;
    for (const boost::shared_ptr<ZVRssFeed>& c : m_channels)
        c->initialize(loader, sink, channelFolder);
    m_running = true;
}

void ZVRssSystem::shutdown()
{
    if (!m_running)
        return;
    // Cleared first, so that a call back into tick or httpResult during the cancelling does
    // nothing.
    m_running = false;
    for (const boost::shared_ptr<ZVRssFeed>& c : m_channels)
        c->cancelRequests();
}

void ZVRssSystem::tick()
{
    if (!m_running)
        return;
    // A channel's tick may post, never add or remove channels.
    for (size_t i = 0; i < m_channels.size(); ++i)
        m_channels[i]->tick();
}

bool ZVRssSystem::httpResult(ZVCoreMsg* msg)
{
    if (!m_running)
        return false;
    for (size_t i = 0; i < m_channels.size(); ++i)
        if (m_channels[i]->httpResult(msg))
            return true;
    return false;
}

// The returned pointer does not own the channel: removeFeed or another fromRssXml can free it.
ZVRssFeed* ZVRssSystem::addFeed(const std::string& url, int32_t fifo)
{
    if (feedByUrl(url) != nullptr)
        return nullptr;
    boost::shared_ptr<ZVRssFeed> c(
        new ZVRssFeed(url, fifo, m_loader, m_sink, m_defaultInterval, m_channelFolder, true));
    c->setSubscribed(true);
    m_channels.push_back(c);
    // A running system ticks the new channel at once; a stopped one leaves the scheduled read for
    // the ticks after initialize.
    c->scheduleReadAfter(0);
    if (m_running)
        c->tick();
    return c.get();
}

void ZVRssSystem::removeFeed(const std::string& url)
{
    for (std::vector<boost::shared_ptr<ZVRssFeed> >::iterator i = m_channels.begin(); i != m_channels.end(); ++i) {
        if ((*i)->getGivenUrl() == url) {
            (*i)->notifyUnsubscribe();
            // The erase invalidates the iterator, so the loop must end here.
            m_channels.erase(i);
            return;
        }
    }
}

ZVRssFeed* ZVRssSystem::feedByUrl(const std::string& url) const
{
    for (const boost::shared_ptr<ZVRssFeed>& c : m_channels)
        if (c->getGivenUrl() == url)
            return c.get();
    return nullptr;
}

boost::shared_ptr<ZVRssFeed> ZVRssSystem::getFeed(size_t index) const
{
    if (index >= m_channels.size())
        return boost::shared_ptr<ZVRssFeed>();
    return m_channels[index];
}

size_t ZVRssSystem::subscribedFeedCount() const
{
    size_t n = 0;
    for (const boost::shared_ptr<ZVRssFeed>& c : m_channels)
        if (c->isSubscribed())
            ++n;
    return n;
}

void ZVRssSystem::toXml_append(std::stringstream& out, int level) const
{
    const ZVXmlFormatConsts fmt(level);
    out << fmt.indent << "<DefaultInterval>" << m_defaultInterval << "</DefaultInterval>" << fmt.newline;
    for (const boost::shared_ptr<ZVRssFeed>& c : m_channels) {
        out << fmt.indent << "<Channel>" << fmt.newline;
        // A negative level is handed on unchanged; otherwise the channel's content goes two levels
        // deeper, 0 becoming 2.
        c->toXml_append(out, level < 0 ? level : level + 2);
        out << fmt.indent << "</Channel>" << fmt.newline;
    }
}
