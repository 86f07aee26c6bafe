#include "ZVConnectivityTest.h"

#include <boost/bind/bind.hpp>

#include "ZVByteRange.h"
#include "ZVHttpHandler.h"
#include "ZVLog.h"
#include "ZVNetCore.h"

ZVResult ZVConnectivityTestHttpHandlerListener::onContent(const ZVByteRange& data, uint32_t* consumed)
{
    if (data.length > 0)
        m_test.onResponded();
    *consumed = data.length;
    return ZV_OK;
}

ZVConnectivityTest::ZVConnectivityTest(ZVNetCore* core, const std::string& url, ZVConnectivityTestListener* listener)
    : m_core(core), m_listener(listener), m_url(url), m_responded(false), m_reported(false)
{
    m_handler.reset(new ZVHttpHandler(
        *core, boost::shared_ptr<ZVHttpHandlerListener>(new ZVConnectivityTestHttpHandlerListener(*this)), 0));
}

ZVConnectivityTest::~ZVConnectivityTest()
{
    // The failed start's report is filed under us.
    m_core->unschedule(this, false);
    ZVHttpHandler::release(m_handler);
}

int ZVConnectivityTest::run()
{
    ZVLOG_OBJ_DEBUG(this, "Running connectivity test");
    if (m_handler && m_handler->doGet(m_url) == ZV_OK)
        return 0;
    m_core->sched(boost::bind(&ZVConnectivityTest::failedStart, this), 0u, this);
    return -1;
}

void ZVConnectivityTest::failedStart()
{
    if (m_reported)
        return;
    m_reported = true;
    boost::shared_ptr<ZVConnectivityTestListener> l(m_listener);
    if (l)
        l->onResult(false);
}

void ZVConnectivityTest::onClose()
{
    // The client stays until we go: we are inside its call, and our owner
    // lets go of us only after it has returned.
    if (m_reported)
        return;
    m_reported = true;
    boost::shared_ptr<ZVConnectivityTestListener> l(m_listener);
    if (l)
        l->onResult(m_responded);
}
