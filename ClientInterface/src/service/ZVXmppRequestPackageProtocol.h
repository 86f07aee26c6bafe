/*
 * Declares the RequestPackage exchange, which fills in the hooks of ZVServiceMessageProtocol and
 * keeps the three request texts.
 */
#pragma once

#include <string>

#include "ZVServiceMessageProtocol.h"

// RequestPackage: asks the service for the package behind a URL.
class ZVXmppRequestPackageProtocol : public ZVServiceMessageProtocol {
public:
    ZVXmppRequestPackageProtocol(const std::string& url, const std::string& altUrl, const std::string& args,
                                 void* cookie);

protected:
    std::string body() const override;
    void logNoAddress() const override;
    void onResult(const ZVStanza* body, const std::string& url, const ZVStanza* zoneAuth, ZVTSQueue& events) override;
    void postFailure(ZVTSQueue& events, ZVResult code, const std::string& authUrl) override;

private:
    // Own copies, so body can be built after the caller's strings are gone.
    std::string m_url;
    std::string m_altUrl;
    std::string m_args;
};
