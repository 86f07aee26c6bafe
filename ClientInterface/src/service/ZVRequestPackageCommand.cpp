#include "ZVRequestPackageCommand.h"

#include <boost/shared_ptr.hpp>

#include "ZVByteRange.h"
#include "ZVException.h"
#include "ZVProtocolThread.h"
#include "ZVUrlParser.h"
#include "ZVXmppRequestPackageProtocol.h"

std::string ZVRequestPackageCommand::normalise(const std::string& url)
{
    if (url.empty())
        return url;
    try {
        const ZVUrlParser parsed(ZVByteRange(url), nullptr);
        // "host:port/path" parses with the host as its scheme: a "scheme"
        // followed by a port number is a host.
        const size_t after = parsed.scheme.size() + 1;
        const bool port = after < url.size() && url[after] >= '0' && url[after] <= '9';
        if (parsed.scheme.empty() || (port && url.compare(parsed.scheme.size(), 3, "://") != 0))
            return "http://" + url;
    } catch (const ZVException&) {
        // Not a URL at all: the service judges it.
    }
    return url;
}

void ZVRequestPackageCommand::Execute(ZVProtocolThread& thread)
{
    thread.kickoffProtocol(boost::shared_ptr<ZVProtocol>(new ZVXmppRequestPackageProtocol(m_url, m_altUrl, m_args, m_cookie)));
}
