#pragma once

#include <cstdint>

#include "ZVHttpHandlerListener.h"

class ZVHttpRequest;

// The HTTP client's listener of one exchange of a ZVHttpRequest; forwards
// to the request and keeps the actual content length the client reports.
class ZVHttpRequestHttpHandlerListener : public ZVHttpHandlerListener {
public:
    explicit ZVHttpRequestHttpHandlerListener(ZVHttpRequest& request) : m_request(request), m_actualLength(0) {}

    void onInvalidResponse() override;
    ZVResult onContent(const ZVByteRange& data, uint32_t* consumed) override;
    void onClose(const ZVByteRange& rest, ZVResult result, const std::string& text) override;
    void onInvalidRequest(uint32_t status) override;
    void onRedirectError() override;
    void onProxyHttpError(uint32_t status, ZVResult code) override;
    void onHeader(const std::string& name, const std::string& value) override;
    void actualContentLength(uint32_t length) override { m_actualLength = length; }

private:
    ZVHttpRequest& m_request; // the request owns the client, which owns us
    uint32_t m_actualLength;
};
