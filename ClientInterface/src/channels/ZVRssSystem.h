#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVRssFeed.h"

class ZVStanza;
struct ZVCoreMsg;

// The facade's list of channels: loaded from the state file before the
// engine, bound to the facade's HTTP requests at initialisation, ticked every
// second, offered every finished HTTP request and saved with the state.
// Main thread only.
class ZVRssSystem : private boost::noncopyable {
public:
    typedef ZVRssFeed::Loader Loader;
    typedef ZVRssFeed::Sink Sink;

    ZVRssSystem();
    ~ZVRssSystem();

    // Empties the list and reads the saved channels (element may be null).
    void fromRssXml(const ZVStanza* element);
    void initialize(const Loader& loader, const Sink& sink, const boost::filesystem::wpath& channelFolder);
    void shutdown();
    void tick();
    // True when the finished HTTP request was a channel's.
    bool httpResult(ZVCoreMsg* msg);

    // Null when a channel has that URL already (compared exactly).
    ZVRssFeed* addFeed(const std::string& url, int32_t fifo);
    void removeFeed(const std::string& url);
    ZVRssFeed* feedByUrl(const std::string& url) const;
    boost::shared_ptr<ZVRssFeed> getFeed(size_t index) const;
    size_t feedCount() const { return m_channels.size(); }
    size_t subscribedFeedCount() const;
    bool isRunning() const { return m_running; }

    void toXml_append(std::stringstream& out, int level) const;
    void save(std::stringstream& out, int level) const { toXml_append(out, level); }

private:
    std::vector<boost::shared_ptr<ZVRssFeed> > m_channels;
    bool m_running;
    uint32_t m_defaultInterval;
    Loader m_loader;
    Sink m_sink;
    boost::filesystem::wpath m_channelFolder;
};
