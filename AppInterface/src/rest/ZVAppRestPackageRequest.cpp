/*
 * Passes a package result to the waiting request's dispatcher while the liveness flag is set;
 * otherwise m_rest stays untouched.
 */
#include "ZVAppRestPackageRequest.h"

#include "ZVAppRest.h"

void ZVAppRestPackageRequest::handleResult(ZVResult result, const char* resultCode, const char* packageFile,
                                           const char* downloadUrl, const char*)
{
    if (m_alive && m_alive->load())
        m_rest->FinishPackageRequest(m_requestId, result, resultCode, packageFile, downloadUrl);
}
