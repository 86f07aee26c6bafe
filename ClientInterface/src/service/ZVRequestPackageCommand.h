#pragma once

#include <cstdint>
#include <string>

#include "ZVCommand.h"

// Starts one RequestPackage. Both URLs are normalised when the command is
// built: a URL without a scheme gets "http://" in front; a text the URL
// parser refuses, and an empty one, go as they are.
class ZVRequestPackageCommand : public ZVCommand {
public:
    ZVRequestPackageCommand(const std::string& url, const std::string& altUrl, const std::string& args, void* cookie)
        : ZVCommand(cookie), m_url(normalise(url)), m_altUrl(normalise(altUrl)), m_args(args) {}
    void Execute(ZVProtocolThread& thread) override;

    static std::string normalise(const std::string& url);

    const std::string& url() const { return m_url; }
    const std::string& altUrl() const { return m_altUrl; }

private:
    std::string m_url;
    std::string m_altUrl;
    std::string m_args;
};
