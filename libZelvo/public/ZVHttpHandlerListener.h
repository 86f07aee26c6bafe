#pragma once

#include <cstdint>
#include <string>

#include "ZVResult.h"

class ZVByteRange;

// What the owner of a one-shot HTTP client hears, on the client's thread.
// The owner may release the client from within any of these calls.
class ZVHttpHandlerListener {
public:
    virtual ~ZVHttpHandlerListener();

    virtual void onConnect() {}
    // The answer could not be used (malformed head, redirect without a usable
    // "Location", gzip body that does not inflate); onClose follows.
    virtual void onInvalidResponse() = 0;
    // Every body byte received and not yet taken, valid during the call only;
    // store in *consumed how many the listener takes from the front and
    // return ZV_OK to go on. Any other result ends the exchange.
    virtual ZVResult onContent(const ZVByteRange& data, uint32_t* consumed) = 0;
    // Ends every exchange: rest holds the body bytes never consumed (the whole
    // decoded body of a gzip answer).
    virtual void onClose(const ZVByteRange& rest, ZVResult result, const std::string& text) = 0;
    // The answer's status is 400 or above; its body follows as usual.
    virtual void onInvalidRequest(uint32_t status) = 0;
    virtual void onRedirectError() = 0;
    virtual void onProxyHttpError(uint32_t status, ZVResult code) = 0;
    virtual void onHeader(const std::string& name, const std::string& value) = 0;
    // Body bytes left at the close (before decoding).
    virtual void actualContentLength(uint32_t) {}
};
