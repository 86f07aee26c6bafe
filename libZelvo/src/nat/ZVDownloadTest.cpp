/*
 * Measures download speed by counting body bytes as they arrive and dividing by the time from the
 * first of them to the close. The base class sends the request and lets one result through; tell
 * passes it on with the local address noted during the transfer.
 */
#include "ZVDownloadTest.h"

#include "ZVByteRange.h"
#include "ZVHttpHandler.h"
#include "ZVLog.h"
#include "ZVProfileTestUtil.h"

ZVDownloadTest::ZVDownloadTest(ZVNetCore& core, const std::string& url, const ZVProxySettings* proxy,
                               const boost::shared_ptr<ZVDownloadTestListener>& listener)
    : ZVProfileProbe(core, proxy, new ZVDownloadHttpHandlerListener(*this)), m_url(url), m_listener(listener),
      m_start(0), m_started(false), m_bytes(0), m_haveLocal(false), m_rate(0)
{
}

ZVDownloadTest::~ZVDownloadTest() {}

void ZVDownloadTest::run()
{
    startGet(m_url);
}

ZVResult ZVDownloadTest::onContent(const ZVByteRange& data, uint32_t* consumed)
{
    // The clock starts with the first body bytes, so connecting and waiting for the answer do not
    // lower the rate.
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
    // Without a body m_start was never set, so the byte check has to come first.
    const bool ok = m_bytes > 0 && ZVProfileTest_rate(m_bytes, PR_IntervalNow() - m_start, &m_rate);
    if (m_bytes > 0 && !ok)
        ZVLOG_OBJ_INFO(this, "download test moved only %llu bytes: no rate", static_cast<unsigned long long>(m_bytes));
    reportOnce(ok);
}

void ZVDownloadTest::tell(bool ok)
{
    ZVProfileTest_tell(m_listener, ok, m_rate, m_local, *m_handler);
}
