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
// always arrives asynchronously. Lives on the core's thread; its owner lets
// go of it outside its calls (ZVNetCore::deleteLater), and the request's
// client goes with it.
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
    void failedStart();

    ZVNetCore* m_core;
    boost::shared_ptr<ZVHttpHandler> m_handler;
    boost::shared_ptr<ZVConnectivityTestListener> m_listener;
    std::string m_url;
    bool m_responded;
    // Told once, from onClose or the failed start.
    bool m_reported;
};

// The test owns the client, the client owns this adapter.
class ZVConnectivityTestHttpHandlerListener : public ZVHttpHandlerListener {
public:
    explicit ZVConnectivityTestHttpHandlerListener(ZVConnectivityTest& test) : m_test(test) {}
    void onInvalidResponse() override { m_test.onResponded(); }
    ZVResult onContent(const ZVByteRange& data, uint32_t* consumed) override;
    void onClose(const ZVByteRange&, ZVResult, const std::string&) override { m_test.onClose(); }
    void onInvalidRequest(uint32_t) override { m_test.onResponded(); }
    void onRedirectError() override { m_test.onResponded(); }
    void onProxyHttpError(uint32_t, ZVResult) override {}
    void onHeader(const std::string&, const std::string&) override {}

private:
    ZVConnectivityTest& m_test;
};
