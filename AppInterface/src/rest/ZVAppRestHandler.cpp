/*
 * Carries requests from the engine's thread to the main thread: the callbacks copy a request into
 * a heap message and post it, and the message's call operator later hands it to the dispatcher.
 * Both ends read the liveness flag, since shutdown may begin while a message is queued. The token
 * check instead answers directly on the calling thread.
 */
#include "ZVAppRestHandler.h"

#include "ZVAppRest.h"
#include "ZVLog.h"
#include "ZVUrlParser.h"

ZVAppRestHandler::ZVAppRestHandler(ZVAppRest* rest, const std::shared_ptr<std::atomic<bool> >& alive,
                                   Poster poster)
    : m_rest(rest), m_alive(alive), m_poster(std::move(poster))
{
    // Taken here, on the main thread: the handler itself runs on the
    // engine's and never touches the model.
    if (m_rest != nullptr)
        m_validated = m_rest->Tokens().Validated();
}

bool ZVAppRestHandler::isNetTokenValidated(const std::string& netToken)
{
    // With a null rest at construction there is no token set, so every token is refused.
    return m_alive->load() && m_validated && m_validated->Contains(netToken);
}

void ZVAppRestHandler::onRequest(uint64_t requestId, const std::string& path,
                                 const std::map<std::string, std::string>& parameters)
{
    onRequestFrom(requestId, path, parameters, std::string());
}

void ZVAppRestHandler::onRequestFrom(uint64_t requestId, const std::string& path,
                                     const std::map<std::string, std::string>& parameters,
                                     const std::string& pageHost)
{
    if (!m_alive->load())
        return;
    m_poster(new ZVAppRestRequestMsg(m_rest, m_alive, requestId, path, parameters, pageHost));
}

void ZVAppRestHandler::onRtmpPackageUrl(uint64_t requestId, ZVUrlParser& url)
{
    if (!m_alive->load())
        return;
    m_poster(new ZVAppRtmpPackageUrl(m_rest, m_alive, requestId, url));
}

// Copies the parser, because the caller's object is only borrowed and the message runs later.
ZVAppRtmpPackageUrl::ZVAppRtmpPackageUrl(ZVAppRest* rest, const std::shared_ptr<std::atomic<bool> >& alive,
                                         uint64_t requestId, const ZVUrlParser& url)
    : m_rest(rest), m_alive(alive), m_requestId(requestId), m_url(new ZVUrlParser(url))
{
}

// Defined here because unique_ptr needs the complete ZVUrlParser type to delete it.
ZVAppRtmpPackageUrl::~ZVAppRtmpPackageUrl() {}

void ZVAppRtmpPackageUrl::operator()()
{
    // Must precede any use of m_rest, which may dangle once the flag is cleared.
    if (!m_alive->load())
        return;
    m_rest->DispatchRtmpPackageUrl(m_requestId, m_url->params);
}

void ZVAppRestRequestMsg::operator()()
{
    if (!m_alive->load())
        return;  // shutdown began: the model may be gone
    m_rest->Dispatch(m_requestId, m_path, m_parameters, m_pageHost);
}
