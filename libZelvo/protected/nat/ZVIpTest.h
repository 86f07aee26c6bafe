#pragma once

#include <cstdint>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVProfileProbe.h"
#include "ZVProfileTestHttpListener.h"
#include "ZVNetAddr.h"

class ZVHttpHandler;
class ZVNetCore;
class ZVProxySettings;

class ZVIpTestListener {
public:
    virtual ~ZVIpTestListener() {}
    // external carries port 0; externalPort is the port the server saw (0 when it named none).
    virtual void onSuccess(const ZVNetAddr& external, uint16_t externalPort, const ZVNetAddr& local,
                           const std::string& proxyAgent) = 0;
    virtual void onFailure() = 0;
};

// Asks the IP check server which address and port our connection came
// from; it answers "a.b.c.d" or "a.b.c.d:port". Lives on the core's thread.
class ZVIpTest : public ZVProfileProbe {
public:
    // Longer answers are not an address.
    static const uint32_t MAX_ANSWER = 21;
    static const uint32_t MIN_ANSWER = 7;

    ZVIpTest(ZVNetCore& core, const std::string& url, const ZVProxySettings* proxy,
             const boost::shared_ptr<ZVIpTestListener>& listener);
    ~ZVIpTest();

    void run();

    ZVResult onContent(const ZVByteRange& data, uint32_t* consumed);
    void onClose(const ZVByteRange& rest);

    // Reads an answer; false when it is no IPv4 address.
    static bool parseAnswer(const std::string& body, boost::asio::ip::address_v4* address, uint16_t* port);

private:
    void tell(bool ok) override;

    std::string m_url;
    boost::shared_ptr<ZVIpTestListener> m_listener;
    ZVNetAddr m_local;
    bool m_tooLong;
    boost::asio::ip::address_v4 m_address;
    uint16_t m_port;
};

class ZVIpHttpHandlerListener : public ZVProfileTestHttpListener<ZVIpTest> {
public:
    explicit ZVIpHttpHandlerListener(ZVIpTest& test) : ZVProfileTestHttpListener<ZVIpTest>(test) {}
};
