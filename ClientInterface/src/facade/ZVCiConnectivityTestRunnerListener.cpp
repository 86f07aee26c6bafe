#include "ZVCiConnectivityTestRunnerListener.h"

#include "ZVCi.h"
#include "ZVCoreMsg.h"

void ZVCiConnectivityTestRunnerListener::onResult(bool reachable)
{
    m_ci.connectivityTestEnded();
    m_ci.addCoreMessage(ZVCoreMsg_createConnectivityResult(true, reachable));
}

void ZVCiConnectivityTestRunnerListener::onFailure()
{
    m_ci.connectivityTestEnded();
    m_ci.addCoreMessage(ZVCoreMsg_createConnectivityResult(false, false));
}
