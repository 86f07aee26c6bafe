/*
 * Passes the HTTP client's callbacks on to the request unchanged, so the request need not
 * implement the client's listener interface itself; the one thing added is the content length,
 * which is handed over with the close.
 */
#include "ZVHttpRequestHttpHandlerListener.h"

#include "ZVHttpRequest.h"

void ZVHttpRequestHttpHandlerListener::onInvalidResponse()
{
    m_request.onInvalidResponse();
}

ZVResult ZVHttpRequestHttpHandlerListener::onContent(const ZVByteRange& data, uint32_t* consumed)
{
    return m_request.onContent(data, consumed);
}

void ZVHttpRequestHttpHandlerListener::onClose(const ZVByteRange& rest, ZVResult result, const std::string& text)
{
    // The length is still 0 here when the client reported none through actualContentLength before
    // the close.
    m_request.onClose(rest, result, text, m_actualLength);
}

void ZVHttpRequestHttpHandlerListener::onInvalidRequest(uint32_t status)
{
    m_request.onInvalidRequest(status);
}

void ZVHttpRequestHttpHandlerListener::onRedirectError()
{
    m_request.onRedirectError();
}

void ZVHttpRequestHttpHandlerListener::onProxyHttpError(uint32_t status, ZVResult code)
{
    m_request.onProxyHttpError(status, code);
}

void ZVHttpRequestHttpHandlerListener::onHeader(const std::string& name, const std::string& value)
{
    m_request.onHeader(name, value);
}
