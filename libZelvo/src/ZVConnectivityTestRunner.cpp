#include "ZVConnectivityTestRunner.h"

ZVConnectivityTestRunner::ZVConnectivityTestRunner(ZVNetCore* core, const std::string& lowUrl,
                                                   const std::string& highUrl,
                                                   const boost::shared_ptr<ZVConnectivityTestRunnerListener>& listener)
    : m_core(core), m_lowUrl(lowUrl), m_highUrl(highUrl), m_lowSucceeded(false), m_listener(listener)
{
}

ZVConnectivityTestRunner::~ZVConnectivityTestRunner() {}

void ZVConnectivityTestRunner::run()
{
    // The HTTP checks come with the connectivity tests; until then the
    // check cannot be made, which its listener hears as a failure.
    if (m_listener)
        m_listener->onFailure();
}
