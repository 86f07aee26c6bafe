/*
 * Ends the profiled test, then queues one message: (true, false) is a finished check that found no
 * reachability, (false, false) a failed check.
 */
#include "ZVCiConnectivityTestRunnerListener.h"

#include "ZVCi.h"
#include "ZVCiProfiling.h"
#include "ZVCoreMsg.h"

void ZVCiConnectivityTestRunnerListener::onResult(bool reachable)
{
    m_ci.profiling().connectivityTestEnded();
    m_ci.addCoreMessage(ZVCoreMsg_createConnectivityResult(true, reachable));
}

void ZVCiConnectivityTestRunnerListener::onFailure()
{
    m_ci.profiling().connectivityTestEnded();
    m_ci.addCoreMessage(ZVCoreMsg_createConnectivityResult(false, false));
}
