#pragma once

// The REST handler the engine's local server calls on its core thread. It
// only copies the request into a message for the main thread, where the
// dispatcher runs it. The engine owns the handler and may keep it past the
// model, so handler and messages hold a shared liveness flag, never the
// model itself: the host clears the flag (on the main thread) when its
// shutdown begins, and every message that runs later is dropped unrun.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ZVAppValidatedTokens.h"
#include "ZVCoreMessage.h"
#include "ZVRestHandler.h"

class ZVAppRest;

class ZVAppRestHandler : public ZVRestHandler {
public:
    typedef std::function<void(ZVCoreMessage*)> Poster;

    // poster hands a message to the main thread's queue (and owns it then).
    ZVAppRestHandler(ZVAppRest* rest, const std::shared_ptr<std::atomic<bool> >& alive, Poster poster);

    void onRequest(uint64_t requestId, const std::string& path,
                   const std::map<std::string, std::string>& parameters) override;
    void onRequestFrom(uint64_t requestId, const std::string& path,
                       const std::map<std::string, std::string>& parameters, const std::string& pageHost) override;
    void onRtmpPackageUrl(uint64_t requestId, ZVUrlParser& url) override;
    // A token the REST API handed out and saw validated; none once shutdown
    // began.
    bool isNetTokenValidated(const std::string& netToken) override;

private:
    ZVAppRest* m_rest;
    std::shared_ptr<const ZVAppValidatedTokens> m_validated;
    std::shared_ptr<std::atomic<bool> > m_alive;
    Poster m_poster;
};

// An RTMP package URL on its way to the transfer start; a start that
// declines it answers the player with a failure.
class ZVAppRtmpPackageUrl : public ZVCoreMessage {
public:
    ZVAppRtmpPackageUrl(ZVAppRest* rest, const std::shared_ptr<std::atomic<bool> >& alive, uint64_t requestId,
                        const ZVUrlParser& url);
    ~ZVAppRtmpPackageUrl() override;
    void operator()() override;

private:
    ZVAppRest* m_rest;
    std::shared_ptr<std::atomic<bool> > m_alive;
    uint64_t m_requestId;
    std::unique_ptr<ZVUrlParser> m_url;
};

// One request on its way to the dispatcher.
class ZVAppRestRequestMsg : public ZVCoreMessage {
public:
    ZVAppRestRequestMsg(ZVAppRest* rest, const std::shared_ptr<std::atomic<bool> >& alive, uint64_t requestId,
                        const std::string& path, const std::map<std::string, std::string>& parameters,
                        const std::string& pageHost)
        : m_rest(rest), m_alive(alive), m_requestId(requestId), m_path(path), m_parameters(parameters),
          m_pageHost(pageHost)
    {
    }
    void operator()() override;

private:
    ZVAppRest* m_rest;
    std::shared_ptr<std::atomic<bool> > m_alive;
    uint64_t m_requestId;
    std::string m_path;
    std::map<std::string, std::string> m_parameters;
    std::string m_pageHost;
};
