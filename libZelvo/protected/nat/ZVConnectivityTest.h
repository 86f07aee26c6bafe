#pragma once

#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVHttpHandlerListener.h"

class ZVHttpHandler;
class ZVNetCore;

class ZVConnectivityTestListener {
public:
    virtual ~ZVConnectivityTestListener() {}
    // responded: some server answered the GET, even with an error.
    virtual void onResult(bool responded) = 0;
};

// One GET whose only question is whether anything answered. The result
// always arrives asynchronously. Lives on the core's thread.
class ZVConnectivityTest : private boost::noncopyable {
public:
    // Takes ownership of the listener.
    ZVConnectivityTest(ZVNetCore* core, const std::string& url, ZVConnectivityTestListener* listener);
    ~ZVConnectivityTest();

    // 0 when the request started.
    int run();

    void onResponded() { m_responded = true; }
    void onClose();

private:
    static void failedStartOp(boost::shared_ptr<bool> alive, ZVConnectivityTest* test);

    ZVNetCore* m_core;
    boost::shared_ptr<ZVHttpHandler> m_handler;
    boost::shared_ptr<ZVConnectivityTestListener> m_listener;
    std::string m_url;
    bool m_responded;
    boost::shared_ptr<bool> m_alive;
};

// The handler's listener outlives the test when the test goes while its
// request is still connecting or resolving: every call first checks the
// test's liveness flag.
class ZVConnectivityTestHttpHandlerListener : public ZVHttpHandlerListener {
public:
    ZVConnectivityTestHttpHandlerListener(ZVConnectivityTest& test, const boost::shared_ptr<bool>& alive)
        : m_test(test), m_alive(alive)
    {
    }
    void onInvalidResponse() override
    {
        if (*m_alive)
            m_test.onResponded();
    }
    ZVResult onContent(const ZVByteRange& data, uint32_t* consumed) override;
    void onClose(const ZVByteRange&, ZVResult, const std::string&) override
    {
        if (*m_alive)
            m_test.onClose();
    }
    void onInvalidRequest(uint32_t) override
    {
        if (*m_alive)
            m_test.onResponded();
    }
    void onRedirectError() override
    {
        if (*m_alive)
            m_test.onResponded();
    }
    void onProxyHttpError(uint32_t, ZVResult) override {}
    void onHeader(const std::string&, const std::string&) override {}

private:
    ZVConnectivityTest& m_test;
    boost::shared_ptr<bool> m_alive;
};
