/*
 * Holds copies of the three strings, so the caller's own may go away before Execute passes them to
 * a protocol; the cookie is kept by the base class.
 */
#pragma once

#include <cstdint>
#include <string>

#include "ZVCommand.h"

// Starts one RequestPackage.
class ZVRequestPackageCommand : public ZVCommand {
public:
    ZVRequestPackageCommand(const std::string& url, const std::string& altUrl, const std::string& args, void* cookie)
        : ZVCommand(cookie), m_url(url), m_altUrl(altUrl), m_args(args) {}
    void Execute(ZVProtocolThread& thread) override;

private:
    std::string m_url;
    std::string m_altUrl;
    std::string m_args;
};
