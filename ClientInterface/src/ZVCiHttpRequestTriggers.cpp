/*
 * Forwards the close of an HTTP request to the listener, if there is one, and ignores reply
 * headers.
 */
#include "ZVCiHttpRequestTriggers.h"

#include "ZVBuf.h"
#include "ZVCiHttpRequestListener.h"
#include "ZVHttpRequest.h"

ZVCiHttpRequestTriggers::ZVCiHttpRequestTriggers(ZVCiHttpRequestListener* listener) : m_listener(listener) {}

// Defined here because unique_ptr needs the listener's full type to delete it, and the header only
// forward-declares that type.
ZVCiHttpRequestTriggers::~ZVCiHttpRequestTriggers() {}

void ZVCiHttpRequestTriggers::runHeaderTrigger(ZVHttpRequest*, const char*, const char*) {}

void ZVCiHttpRequestTriggers::runCloseTrigger(ZVHttpRequest* request, ZVResult result)
{
    if (!m_listener)
        return;
    const ZVBuf* body = request->getReturnText();
    m_listener->onResult(body != nullptr ? ZVByteRange(body->data, body->length) : ZVByteRange(), result);
}
