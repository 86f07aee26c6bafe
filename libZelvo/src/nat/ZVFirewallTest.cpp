#include "ZVFirewallTest.h"

#include "ZVByteRange.h"
#include "ZVHttpHandler.h"
#include "ZVLog.h"
#include "ZVProfileTestUtil.h"

ZVFirewallTest::ZVFirewallTest(ZVNetCore& core, const std::string& url, uint16_t port,
                               const boost::shared_ptr<ZVFirewallTestListener>& listener)
    : m_url(url), m_port(port), m_listener(listener), m_reported(false)
{
    m_handler.reset(new ZVHttpHandler(core, boost::shared_ptr<ZVHttpHandlerListener>(new ZVFirewallHttpHandlerListener(*this)), 0));
    ZVProfileTest_configureHandler(*m_handler, nullptr);
}

ZVFirewallTest::~ZVFirewallTest() {}

void ZVFirewallTest::run()
{
    if (m_handler->doGet(m_url + "?port=" + std::to_string(m_port)) != ZV_OK)
        report(-1);
}

ZVResult ZVFirewallTest::onContent(const ZVByteRange& data, uint32_t* consumed)
{
    *consumed = 0;
    return data.length <= ANSWER_BYTES ? ZV_OK : ZV_FAILURE;
}

void ZVFirewallTest::onClose(const ZVByteRange& rest)
{
    ZVLOG_OBJ_DEBUG(this, "got onClose");
    const std::string body = rest.toStr();
    report(body == "SUCCESS" ? 0 : body == "FAILURE" ? 1 : -1);
}

void ZVFirewallTest::report(int verdict)
{
    if (m_reported)
        return;
    m_reported = true;
    boost::shared_ptr<ZVFirewallTestListener> l(m_listener);
    if (!l)
        return;
    if (verdict < 0)
        l->onFailure();
    else
        l->onSuccess(verdict == 1);
}
