#pragma once

#include <cstdint>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVProfileProbe.h"
#include "ZVProfileTestHttpListener.h"

class ZVHttpHandler;
class ZVNetCore;

class ZVFirewallTestListener {
public:
    virtual ~ZVFirewallTestListener() {}
    virtual void onSuccess(bool firewalled) = 0;
    virtual void onFailure() = 0;
};

// Asks the firewall check server to connect to our port; it answers
// "SUCCESS" when it got in and "FAILURE" when not. Never through a proxy:
// the server must see our own address. Lives on the core's thread.
class ZVFirewallTest : public ZVProfileProbe {
public:
    static const uint32_t ANSWER_BYTES = 7;

    ZVFirewallTest(ZVNetCore& core, const std::string& url, uint16_t port,
                   const boost::shared_ptr<ZVFirewallTestListener>& listener);
    ~ZVFirewallTest();

    void run();

    ZVResult onContent(const ZVByteRange& data, uint32_t* consumed);
    void onClose(const ZVByteRange& rest);

private:
    void tell(bool ok) override;

    std::string m_url;
    uint16_t m_port;
    boost::shared_ptr<ZVFirewallTestListener> m_listener;
    bool m_firewalled;
};

class ZVFirewallHttpHandlerListener : public ZVProfileTestHttpListener<ZVFirewallTest> {
public:
    explicit ZVFirewallHttpHandlerListener(ZVFirewallTest& test) : ZVProfileTestHttpListener<ZVFirewallTest>(test) {}
};
