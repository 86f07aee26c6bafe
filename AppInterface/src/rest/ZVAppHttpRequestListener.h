#pragma once

// A package file fetched by URL for the REST API ("/stream" and
// "/downloadStream" with a package URL, "/rest/transfer.start", an RTMP
// package URL): the request's fields travel with the fetch, and its end comes
// back to the main thread as a message, where the dispatcher loads the
// package and answers. The listener runs on the facade's HTTP thread and
// only copies the body into the message; like the REST handler's messages
// it holds the shared liveness flag, never the model.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ZVApp.h"
#include "ZVCiHttpRequestListener.h"
#include "ZVCoreMessage.h"

class ZVAppRest;

// What the request asked for, kept until the fetch has ended.
struct ZVAppPackageFetch {
    uint64_t requestId = 0;
    std::string password;  // "pwd"
    std::string setP2P;    // "setP2P"
    boost::filesystem::wpath destination;
    std::string transferKind;  // "download" or "stream"
    std::string callback;
    std::string format;
    ZVApp::StartType startType = ZVApp::ZV_START_STREAM;
    std::string streamKey;  // "key"
    std::string packageUrl;
    // No validated token: the fetch reaches public addresses only, judged
    // where it connects.
    bool publicOnly = false;
};

class ZVAppHttpRequestListener : public ZVCiHttpRequestListener {
public:
    typedef std::function<void(ZVCoreMessage*)> Poster;

    // A package file is a metainfo: anything bigger is no package of ours,
    // and is neither kept nor copied.
    static const uint32_t MAX_PACKAGE_BYTES = 16u * 1024 * 1024;

    ZVAppHttpRequestListener(ZVAppRest* rest, const std::shared_ptr<std::atomic<bool> >& alive, Poster poster,
                             const ZVAppPackageFetch& fetch);
    void onResult(const ZVByteRange& body, ZVResult result) override;

private:
    ZVAppRest* m_rest;
    std::shared_ptr<std::atomic<bool> > m_alive;
    Poster m_poster;
    ZVAppPackageFetch m_fetch;
};

// The end of a fetch on its way to the dispatcher.
class ZVAppHttpRequestMsg : public ZVCoreMessage {
public:
    ZVAppHttpRequestMsg(ZVAppRest* rest, const std::shared_ptr<std::atomic<bool> >& alive,
                        const ZVAppPackageFetch& fetch, std::vector<char>&& package, ZVResult result)
        : m_rest(rest), m_alive(alive), m_fetch(fetch), m_package(std::move(package)), m_result(result)
    {
    }
    void operator()() override;

private:
    ZVAppRest* m_rest;
    std::shared_ptr<std::atomic<bool> > m_alive;
    ZVAppPackageFetch m_fetch;
    std::vector<char> m_package;
    ZVResult m_result;
};
