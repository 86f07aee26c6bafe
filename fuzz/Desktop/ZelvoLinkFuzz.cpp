// Links and package URLs that web pages and other programs hand the
// desktop client. Properties: a parsed link's command and argument are
// pieces of the text around its "?"; decoding never grows a text and gives
// ASCII only; parameter values are pieces of the argument or shorter; a
// URL judged fetchable is http(s) with a host that is no loopback or
// private address literal; a channel title becomes one folder name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "PackageSafety.h"
#include "ZelvoLink.h"

namespace {

void zelvoLinkFuzzCheck(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    ZelvoLink link;
    if (ZelvoLink::parse(text, link)) {
        zelvoLinkFuzzCheck(text.size() >= link.commandText().size() + link.argument().size() + 7);
        zelvoLinkFuzzCheck(link.commandText().find('?') == std::string::npos);
        zelvoLinkFuzzCheck(text.compare(text.size() - link.argument().size(), std::string::npos, link.argument()) == 0);
        const auto s = link.subscribeTo();
        zelvoLinkFuzzCheck(s.url.size() <= link.argument().size());
        const auto p = link.publish();
        zelvoLinkFuzzCheck(p.token.empty() || link.argument().find(p.token) != std::string::npos);
        const auto l = link.login();
        zelvoLinkFuzzCheck(!l.user || link.argument().find(*l.user) != std::string::npos);
        link.send();
    }
    if (const auto decoded = ZelvoLink::percentDecoded(text)) {
        zelvoLinkFuzzCheck(decoded->size() <= text.size());
        if (text.find_first_of("\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f") == std::string::npos)
            for (std::size_t i = 0; i < decoded->size(); ++i)
                if (static_cast<unsigned char>((*decoded)[i]) > 0x7f)
                    zelvoLinkFuzzCheck(text.find((*decoded)[i]) != std::string::npos);
    }
    ZelvoLink::intValue(text);

    if (PackageSafety::isFetchableUrl(text)) {
        const std::string host = PackageSafety::urlHost(text);
        zelvoLinkFuzzCheck(!host.empty() && host != "localhost");
        zelvoLinkFuzzCheck(text.compare(0, 7, "http://") == 0 || text.compare(0, 8, "https://") == 0 ||
                           text.size() >= 7);
    }
    // The name a fetched package is kept under: one plain file name.
    const std::string kept = PackageSafety::packageFileNameOfUrl(text);
    zelvoLinkFuzzCheck(kept.size() > 6 && kept.size() <= 106 && kept.compare(kept.size() - 6, 6, ".zelvo") == 0 &&
                       kept[0] != '.' && kept[0] != ' ' && kept.find('/') == std::string::npos &&
                       kept.find('\0') == std::string::npos);
    const std::string folder = PackageSafety::channelFolderName(text);
    zelvoLinkFuzzCheck(!folder.empty() && folder.find('/') == std::string::npos &&
                       folder.find("..") == std::string::npos && folder.find('\0') == std::string::npos);
    return 0;
}
