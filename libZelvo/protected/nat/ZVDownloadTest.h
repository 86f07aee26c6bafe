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

// Hears the outcome of a download or upload measurement, once.
class ZVDownloadTestListener {
public:
    virtual ~ZVDownloadTestListener() {}
    virtual void onSuccess(uint32_t rate, const ZVNetAddr& local, const std::string& proxyAgent) = 0;
    virtual void onFailure() = 0;
};

// Measures the download rate: GETs the URL and times the body from its
// first byte to the close. Lives on the core's thread.
class ZVDownloadTest : public ZVProfileProbe {
public:
    ZVDownloadTest(ZVNetCore& core, const std::string& url, const ZVProxySettings* proxy,
                   const boost::shared_ptr<ZVDownloadTestListener>& listener);
    ~ZVDownloadTest();

    void run();

    ZVResult onContent(const ZVByteRange& data, uint32_t* consumed);
    void onClose(const ZVByteRange& rest);

private:
    void tell(bool ok) override;

    std::string m_url;
    boost::shared_ptr<ZVDownloadTestListener> m_listener;
    PRIntervalTime m_start;
    bool m_started;
    uint64_t m_bytes;
    bool m_haveLocal;
    ZVNetAddr m_local;
    uint32_t m_rate;
};

class ZVDownloadHttpHandlerListener : public ZVProfileTestHttpListener<ZVDownloadTest> {
public:
    explicit ZVDownloadHttpHandlerListener(ZVDownloadTest& test) : ZVProfileTestHttpListener<ZVDownloadTest>(test) {}
};
