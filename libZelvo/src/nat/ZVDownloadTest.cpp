#include "ZVDownloadTest.h"

#include "ZVByteRange.h"
#include "ZVHttpHandler.h"
#include "ZVLog.h"
#include "ZVProfileTestUtil.h"

ZVDownloadTest::ZVDownloadTest(ZVNetCore& core, const std::string& url, const ZVProxySettings* proxy,
                               const boost::shared_ptr<ZVDownloadTestListener>& listener)
    : m_url(url), m_listener(listener), m_start(0), m_started(false), m_bytes(0), m_haveLocal(false),
      m_reported(false)
{
    m_handler.reset(new ZVHttpHandler(core, boost::shared_ptr<ZVHttpHandlerListener>(new ZVDownloadHttpHandlerListener(*this)), 0));
    ZVProfileTest_configureHandler(*m_handler, proxy);
}

ZVDownloadTest::~ZVDownloadTest() {}

void ZVDownloadTest::run()
{
    if (m_handler->doGet(m_url) != ZV_OK)
        report(false, 0);
}

ZVResult ZVDownloadTest::onContent(const ZVByteRange& data, uint32_t* consumed)
{
    if (!m_started && data.length > 0) {
        m_started = true;
        m_start = PR_IntervalNow();
    }
    if (!m_haveLocal) {
        m_haveLocal = true;
        m_local = m_handler->getMyAddr();
    }
    m_bytes += data.length;
    *consumed = data.length;
    return ZV_OK;
}

void ZVDownloadTest::onClose(const ZVByteRange&)
{
    ZVLOG_OBJ_DEBUG(this, "got onClose");
    uint32_t rate = 0;
    const bool ok = m_bytes > 0 && ZVProfileTest_rate(m_bytes, PR_IntervalNow() - m_start, &rate);
    if (m_bytes > 0 && !ok)
        ZVLOG_OBJ_INFO(this, "download test moved only %llu bytes: no rate", static_cast<unsigned long long>(m_bytes));
    report(ok, rate);
}

void ZVDownloadTest::report(bool ok, uint32_t rate)
{
    if (m_reported)
        return;
    m_reported = true;
    ZVProfileTest_tell(m_listener, ok, rate, m_local, *m_handler);
}
