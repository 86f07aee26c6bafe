/*
 * Calls dataReady() on the local or remote limiter, if one is set.
 */
#include "ZVCoreThread.h"

#include "ZVRateLimiter.h"

void ZVCoreThread::uploadDataReady(bool local)
{
    const boost::shared_ptr<ZVRateLimiter>& limiter = local ? m_localRateLimiter : m_remoteRateLimiter;
    if (limiter)
        limiter->dataReady();
}
