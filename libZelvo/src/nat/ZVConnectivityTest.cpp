#include "ZVConnectivityTest.h"

#include <boost/bind/bind.hpp>

#include "ZVByteRange.h"
#include "ZVHttpHandler.h"
#include "ZVLog.h"
#include "ZVNetCore.h"

ZVResult ZVConnectivityTestHttpHandlerListener::onContent(const ZVByteRange& data, uint32_t* consumed)
{
    if (data.length > 0 && *m_alive)
        m_test.onResponded();
    *consumed = data.length;
    return ZV_OK;
}

ZVConnectivityTest::ZVConnectivityTest(ZVNetCore* core, const std::string& url, ZVConnectivityTestListener* listener)
    : m_core(core), m_listener(listener), m_url(url), m_responded(false), m_alive(new bool(true))
{
    m_handler.reset(new ZVHttpHandler(
        *core, boost::shared_ptr<ZVHttpHandlerListener>(new ZVConnectivityTestHttpHandlerListener(*this, m_alive)), 0));
}

ZVConnectivityTest::~ZVConnectivityTest()
{
    *m_alive = false;
    m_core->unschedule(this, false);
}

int ZVConnectivityTest::run()
{
    ZVLOG_OBJ_DEBUG(this, "Running connectivity test");
    if (m_handler && m_handler->doGet(m_url) == ZV_OK)
        return 0;
    m_core->sched(boost::bind(&ZVConnectivityTest::failedStartOp, m_alive, this), 0u, this);
    return -1;
}

void ZVConnectivityTest::failedStartOp(boost::shared_ptr<bool> alive, ZVConnectivityTest* test)
{
    if (!*alive)
        return;
    boost::shared_ptr<ZVConnectivityTestListener> l(test->m_listener);
    if (l)
        l->onResult(false);
}

void ZVConnectivityTest::onClose()
{
    // The handler may not be freed inside its own call: let an op drop it.
    boost::shared_ptr<ZVHttpHandler> h;
    h.swap(m_handler);
    m_core->sched([h] {}, 0u, this);
    boost::shared_ptr<ZVConnectivityTestListener> l(m_listener);
    if (l)
        l->onResult(m_responded);
}
