/*
 * Common base of the HTTP probes: it owns the request handler, starts the request and makes sure
 * that tell runs at most once, whether the start fails or the request closes.
 */
#include "ZVProfileProbe.h"

#include "ZVByteRange.h"
#include "ZVHttpHandler.h"
#include "ZVHttpHandlerListener.h"
#include "ZVProfileTestUtil.h"

ZVProfileProbe::ZVProfileProbe(ZVNetCore& core, const ZVProxySettings* proxy, ZVHttpHandlerListener* listener)
    : m_handler(new ZVHttpHandler(core, boost::shared_ptr<ZVHttpHandlerListener>(listener), 0)), m_reported(false)
{
    m_handler->setUseGzip(false);
    m_handler->setProxySettings(proxy);
}

ZVProfileProbe::~ZVProfileProbe()
{
    // The probe may go from inside its request's own call to it.
    ZVHttpHandler::release(m_handler);
}

void ZVProfileProbe::startGet(const std::string& url)
{
    // A failed start reports from inside this call, so tell may run before the caller's run
    // returns.
    if (m_handler->doGet(url) != ZV_OK)
        reportOnce(false);
}

void ZVProfileProbe::startPost(const std::string& url, const ZVByteRange& body, const std::string& headers)
{
    if (m_handler->doPostWithHeaders(url, body, std::string(), headers) != ZV_OK)
        reportOnce(false);
}

void ZVProfileProbe::reportOnce(bool ok)
{
    if (m_reported)
        return;
    // Set before tell, which may re-enter or destroy the probe; nothing here touches the object
    // afterwards.
    m_reported = true;
    tell(ok);
}

std::string ZVProfileProbe::proxyAgent() const
{
    return ZVProfileTest_proxyAgent(*m_handler);
}
