/*
 * Asks a web server about a port and reads its one-word verdict. onContent leaves the body
 * unconsumed so that onClose receives it whole, and tell passes the outcome to the listener.
 */
#include "ZVFirewallTest.h"

#include "ZVByteRange.h"
#include "ZVHttpHandler.h"
#include "ZVLog.h"
#include "ZVProfileTestUtil.h"

ZVFirewallTest::ZVFirewallTest(ZVNetCore& core, const std::string& url, uint16_t port,
                               const boost::shared_ptr<ZVFirewallTestListener>& listener)
    : ZVProfileProbe(core, nullptr, new ZVFirewallHttpHandlerListener(*this)), m_url(url), m_port(port),
      m_listener(listener), m_firewalled(false)
{
}

ZVFirewallTest::~ZVFirewallTest() {}

void ZVFirewallTest::run()
{
    startGet(m_url + "?port=" + std::to_string(m_port));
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
    // The body FAILURE is a completed test and ends in onSuccess(true), SUCCESS ends in
    // onSuccess(false), and anything else, even an empty body, in onFailure.
    m_firewalled = body == "FAILURE";
    reportOnce(body == "SUCCESS" || m_firewalled);
}

void ZVFirewallTest::tell(bool ok)
{
    boost::shared_ptr<ZVFirewallTestListener> l(m_listener);
    if (!l)
        return;
    if (ok)
        l->onSuccess(m_firewalled);
    else
        l->onFailure();
}
