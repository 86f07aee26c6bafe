/*
 * Creates, without connecting it, the channel for one HTTP exchange: ZVTcpChannel for plain http,
 * ZVHttpsProxyChan for https when proxy settings are given, and ZVSslChannel for https when they
 * are not.
 */
#include "ZVHttpClient.h"

#include "ZVHttpsProxyChan.h"
#include "ZVProxySettings.h"
#include "ZVSslChannel.h"
#include "ZVTcpChannel.h"
#include "ZVTcpSock.h"

boost::shared_ptr<ZVChannel> ZVHttpClient_makeChannel(ZVNetCore& core, bool https, const ZVProxySettings* proxy,
                                                      const boost::shared_ptr<ZVProxyChanListener>& proxyListener)
{
    if (!https)
        return boost::shared_ptr<ZVChannel>(new ZVTcpChannel(core, boost::shared_ptr<ZVTcpSock>()));
    if (proxy)
        return boost::shared_ptr<ZVChannel>(new ZVHttpsProxyChan(core, *proxy, true, proxyListener));
    return boost::shared_ptr<ZVChannel>(new ZVSslChannel(core));
}
