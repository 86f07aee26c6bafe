#pragma once

#include <cstdint>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVProfileProbe.h"
#include "ZVProfileTestHttpListener.h"
#include "ZVNetAddr.h"
#include "ZVRuntime.h"

class ZVHttpHandler;
class ZVNetCore;
class ZVProxySettings;

class ZVUploadTestListener {
public:
    virtual ~ZVUploadTestListener() {}
    virtual void onSuccess(uint32_t rate, const ZVNetAddr& local, const std::string& proxyAgent) = 0;
    virtual void onFailure() = 0;
};

// Measures the upload rate: POSTs a body of filler bytes to the URL and
// times it from the start of the request to the head of the answer, which
// the server sends once it has read the whole body. An error status or a
// close before any answer fails the test. Lives on the core's thread.
class ZVUploadTest : public ZVProfileProbe {
public:
    static const uint32_t DEFAULT_BODY_BYTES = 1024 * 1024;

    ZVUploadTest(ZVNetCore& core, const std::string& url, const ZVProxySettings* proxy,
                 const boost::shared_ptr<ZVUploadTestListener>& listener, uint32_t bodyBytes = DEFAULT_BODY_BYTES);
    ~ZVUploadTest();

    void run();

    void onAnswer();
    void onInvalidRequest(uint32_t status);
    ZVResult onContent(const ZVByteRange& data, uint32_t* consumed);
    void onClose(const ZVByteRange& rest);

private:
    void tell(bool ok) override;

    std::string m_url;
    boost::shared_ptr<ZVUploadTestListener> m_listener;
    // Body bytes the server has taken: all of them once it answered.
    uint64_t m_bytes;
    uint32_t m_bodyBytes;
    bool m_failed;
    ZVNetAddr m_local;
    PRIntervalTime m_start;
    PRIntervalTime m_end;
    bool m_answered;
    uint32_t m_rate;
};

class ZVUploadHttpHandlerListener : public ZVProfileTestHttpListener<ZVUploadTest> {
public:
    explicit ZVUploadHttpHandlerListener(ZVUploadTest& test) : ZVProfileTestHttpListener<ZVUploadTest>(test) {}
    void onInvalidRequest(uint32_t status) override { m_test.onInvalidRequest(status); }
    void onHeader(const std::string&, const std::string&) override { m_test.onAnswer(); }
};
