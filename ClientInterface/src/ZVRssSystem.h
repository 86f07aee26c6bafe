#pragma once

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

struct ZVCoreMsg;

// The channel list. The facade's life cycle and pump use only what is
// declared here; the channels themselves come with the channel code.
class ZVRssSystem : private boost::noncopyable {
public:
    // Starts an HTTP GET of a channel's URL; the outcome comes back as a
    // ZV_MSG_HTTP_RESULT record. Returns the request's serial (0: not started).
    typedef boost::function<uint64_t(const std::string& url)> Loader;
    // Hands a record to the facade's queue.
    typedef boost::function<void(ZVCoreMsg*)> Poster;

    ZVRssSystem();
    ~ZVRssSystem();

    void initialize(const Loader& loader, const Poster& poster, const boost::filesystem::wpath& directory);
    void shutdown();
    void tick();
    // True when the finished HTTP request was a channel's.
    bool handleHttpResult(ZVCoreMsg* msg);

private:
    Loader m_loader;
    Poster m_poster;
    boost::filesystem::wpath m_directory;
};
