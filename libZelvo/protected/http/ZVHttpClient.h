#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

class ZVChannel;
class ZVNetCore;
class ZVProxyChanListener;
class ZVProxySettings;

// What the two HTTP clients (the one-exchange ZVHttpHandler and the
// kept-alive ZVHttpRequestStream) do alike, so they cannot drift apart.

static const uint16_t ZV_HTTP_DEFAULT_PORT = 80;
static const uint16_t ZV_HTTPS_DEFAULT_PORT = 443;

inline uint16_t ZVHttpClient_defaultPort(bool https)
{
    return https ? ZV_HTTPS_DEFAULT_PORT : ZV_HTTP_DEFAULT_PORT;
}

// The channel a request travels on: plain TCP for http, TLS for https, and
// for https behind a proxy (proxyListener hears of the proxy's answer) a
// CONNECT tunnel. Plain http through a proxy is sent to the proxy as is.
boost::shared_ptr<ZVChannel> ZVHttpClient_makeChannel(ZVNetCore& core, bool https, const ZVProxySettings* proxy,
                                                      const boost::shared_ptr<ZVProxyChanListener>& proxyListener);
