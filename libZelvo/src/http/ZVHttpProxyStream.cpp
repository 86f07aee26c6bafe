/*
 * Keeps what a proxy stream is given, its URL, its listener and a response header parser with a
 * listener of its own, while start acts on nothing and notifyBytesSent returns 1 for any count.
 */
#include "ZVHttpProxyStream.h"

#include "ZVHttpResponseHeader.h"
#include "ZVStreamListener.h"

ZVHttpProxyStream::ZVHttpProxyStream(const std::string& url, ZVNetCore& core, ZVConnectivity& connectivity)
    : m_url(url),
      m_core(core),
      m_connectivity(connectivity),
      m_header(new ZVHttpResponseHeader(boost::shared_ptr<ZVHttpResponseHeaderListener>(
          new ZVHttpProxyStreamHttpResponseHeaderListener())))
{
    (void)m_core;
    (void)m_connectivity;
}

ZVHttpProxyStream::~ZVHttpProxyStream()
{
    m_listener.reset();
    m_header.reset();
}

void ZVHttpProxyStream::start(const std::map<std::string, std::string>&)
{
}

int ZVHttpProxyStream::notifyBytesSent(uint32_t)
{
    return 1;
}

// A later call replaces the earlier listener.
void ZVHttpProxyStream::registerListener(boost::shared_ptr<ZVStreamListener>& listener)
{
    m_listener = listener;
}
