/*
 * Measures upload speed by posting a body of filler bytes and timing it until the server first
 * answers. run starts the clock and the request, onAnswer stops it, and onClose computes the rate
 * and reports.
 */
#include "ZVUploadTest.h"

#include "ZVByteRange.h"
#include "ZVHttpHandler.h"
#include "ZVLog.h"
#include "ZVProfileTestUtil.h"

ZVUploadTest::ZVUploadTest(ZVNetCore& core, const std::string& url, const ZVProxySettings* proxy,
                           const boost::shared_ptr<ZVUploadTestListener>& listener, uint32_t bodyBytes)
    : ZVProfileProbe(core, proxy, new ZVUploadHttpHandlerListener(*this)), m_url(url), m_listener(listener),
      m_bytes(0), m_bodyBytes(bodyBytes), m_failed(false), m_start(0), m_end(0), m_answered(false), m_rate(0)
{
}

ZVUploadTest::~ZVUploadTest() {}

void ZVUploadTest::run()
{
    const std::string body(m_bodyBytes, 'z');
    m_start = PR_IntervalNow();
    startPost(m_url, ZVByteRange(body), "Content-Type: application/octet-stream\r\n");
}

void ZVUploadTest::onAnswer()
{
    // Content may arrive in several pieces; only the first stops the clock, or the server's reply
    // time would count as upload time.
    if (m_answered)
        return;
    m_answered = true;
    m_end = PR_IntervalNow();
    m_bytes = m_bodyBytes;
    m_local = m_handler->getMyAddr();
}

void ZVUploadTest::onInvalidRequest(uint32_t status)
{
    ZVLOG_OBJ_INFO(this, "upload test answered with status %u", status);
    // Only noted here; onClose turns it into the failed result.
    m_failed = true;
}

ZVResult ZVUploadTest::onContent(const ZVByteRange& data, uint32_t* consumed)
{
    // What the server says about the upload does not matter, only when.
    onAnswer();
    *consumed = data.length;
    return ZV_OK;
}

void ZVUploadTest::onClose(const ZVByteRange&)
{
    ZVLOG_OBJ_DEBUG(this, "got onClose");
    // The rate is worked out only after an answer, since m_end is not set before.
    const bool ok = m_answered && !m_failed && ZVProfileTest_rate(m_bytes, m_end - m_start, &m_rate);
    reportOnce(ok);
}

void ZVUploadTest::tell(bool ok)
{
    ZVProfileTest_tell(m_listener, ok, m_rate, m_local, *m_handler);
}
