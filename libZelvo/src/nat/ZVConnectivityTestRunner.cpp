/*
 * Checks connectivity in two stages: the low URL is probed first, and the high URL only once the
 * low one has answered. A silent low stage ends in onFailure; otherwise the listener gets the high
 * stage's outcome through onResult.
 */
#include "ZVConnectivityTestRunner.h"

ZVConnectivityTestRunner::ZVConnectivityTestRunner(ZVNetCore* core, const std::string& lowUrl,
                                                   const std::string& highUrl,
                                                   const boost::shared_ptr<ZVConnectivityTestRunnerListener>& listener)
    : m_lowUrl(lowUrl), m_highUrl(highUrl),
      m_lowTest(new ZVConnectivityTest(core, lowUrl, new ZVConnectivityTestRunnerLowListener(*this))),
      m_highTest(new ZVConnectivityTest(core, highUrl, new ZVConnectivityTestRunnerHighListener(*this))),
      m_lowSucceeded(false), m_listener(listener)
{
}

ZVConnectivityTestRunner::~ZVConnectivityTestRunner() {}

void ZVConnectivityTestRunner::run()
{
    m_lowTest->run();
}

void ZVConnectivityTestRunner::onLowResult(bool responded)
{
    if (!responded) {
        boost::shared_ptr<ZVConnectivityTestRunnerListener> l(m_listener);
        if (l)
            l->onFailure();
        return;
    }
    m_lowSucceeded = true;
    // A request that cannot start still reports, through a scheduled call, so the return value can
    // be ignored here.
    m_highTest->run();
}

void ZVConnectivityTestRunner::onHighResult(bool responded)
{
    boost::shared_ptr<ZVConnectivityTestRunnerListener> l(m_listener);
    if (l)
        l->onResult(responded);
}
