// Hashes arrive as hexadecimal text in URLs, package files and requests:
// any text decodes or is refused, and what decodes encodes back to the same
// digits (in either case).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZVByteRange.h"
#include "ZVResultException.h"
#include "ZVTorrentHash.h"
#include "ZVUtil.h"

namespace {

std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    bool decoded = false;
    std::vector<char> bytes;
    try {
        bytes = ZVUtil_hexDecode(text);
        decoded = true;
    } catch (const ZVResultException&) {
    } catch (ZVResult) {
    }
    if (decoded) {
        if (bytes.size() * 2 != text.size())
            abort();
        const std::string again = ZVUtil_hexEncode(bytes.data(), static_cast<unsigned int>(bytes.size()));
        if (upper(again) != upper(text))
            abort();
    }

    ZVTorrentHash h;
    const ZVTorrentHash before = h;
    const unsigned int ok = h.fromHex(text);
    if (!ok) {
        if (h != before)
            abort();  // a refused text leaves the hash as it was
        return 0;
    }
    if (text.size() != 40 && text.size() != 64)
        abort();
    if (upper(h.shortHex()) != upper(text.substr(text.size() - 40)))
        abort();
    ZVTorrentHash back;
    if (!back.fromHex(h.longHex()) || back != h)
        abort();
    return 0;
}
