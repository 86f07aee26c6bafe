#pragma once

#include <cstdint>
#include <string>

#include "ZVResult.h"

// Hears the fate of a ZVHttpRequestStream's connection; called on the
// stream's net core. onClose ends the stream's use: owners drop it there.
class ZVHttpRequestStreamListener {
public:
    virtual ~ZVHttpRequestStreamListener() {}
    virtual void onClose() = 0;
    virtual void onParseError() = 0;
    virtual void onRedirectError() = 0;
    virtual void onProxyHttpError(uint32_t status, ZVResult code) = 0;
    // Bytes that arrived from the server since the last call.
    virtual void onBodyBytes(uint32_t count) = 0;
    virtual void onRedirect(const std::string& url) = 0;
};
