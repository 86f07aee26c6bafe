#pragma once

#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

class ZVByteRange;
class ZVHttpHandler;
class ZVHttpHandlerListener;
class ZVNetCore;
class ZVProxySettings;

// What the address, firewall and rate probes share: one HTTP request, made
// with gzip off and the probe's proxy, whose outcome the probe tells its
// listener exactly once (a failed start, the close and a later close all
// end up asking). Lives on the core's thread.
class ZVProfileProbe : private boost::noncopyable {
public:
    virtual ~ZVProfileProbe();

protected:
    // Takes ownership of listener, which holds a reference to the probe that
    // it may use only once the request runs. proxy null: none.
    ZVProfileProbe(ZVNetCore& core, const ZVProxySettings* proxy, ZVHttpHandlerListener* listener);

    // Starts the GET; when it cannot start, the probe's failure is told now.
    void startGet(const std::string& url);
    // Starts a POST of body, likewise.
    void startPost(const std::string& url, const ZVByteRange& body, const std::string& headers);
    // Tells the listener, unless it was told already.
    void reportOnce(bool ok);

    // The one outcome, as the probe's listener takes it.
    virtual void tell(bool ok) = 0;

    // The "Proxy-agent" value the request's proxy tunnel recorded; empty when none.
    std::string proxyAgent() const;

    boost::shared_ptr<ZVHttpHandler> m_handler;

private:
    bool m_reported;
};
