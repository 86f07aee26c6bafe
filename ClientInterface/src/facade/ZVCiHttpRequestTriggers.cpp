/*
 * Passes the end of an HTTP exchange to the listener it owns; the first close or unstarted failure
 * sets an atomic flag, and later ones do nothing.
 */
#include "ZVCiHttpRequestTriggers.h"

#include "ZVBuf.h"
#include "ZVCiHttpRequestListener.h"
#include "ZVHttpRequest.h"

ZVCiHttpRequestTriggers::ZVCiHttpRequestTriggers(ZVCiHttpRequestListener* listener)
    : m_listener(listener), m_reported(false)
{
}

ZVCiHttpRequestTriggers::~ZVCiHttpRequestTriggers() {}

void ZVCiHttpRequestTriggers::runCloseTrigger(ZVHttpRequest* request, ZVResult result)
{
    if (m_reported.exchange(true) || !m_listener)
        return;
    // Without a request or a returned text the listener gets an empty range.
    const ZVBuf* body = request ? request->getReturnText() : nullptr;
    m_listener->onResult(body ? ZVByteRange(body->data, body->length) : ZVByteRange(), result);
}

void ZVCiHttpRequestTriggers::reportUnstarted(ZVResult result)
{
    if (m_reported.exchange(true) || !m_listener)
        return;
    m_listener->onResult(ZVByteRange(), result);
}
