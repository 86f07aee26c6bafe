// Attribute blobs come from the state file on disk: any bytes are read as
// records of one of the five versions or refused, every record read is safe
// to use (a list to live in, progress within 1000, texts ending inside their
// fields), and what was read, written back as version 5, reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZVTransferAttributes.h"

namespace {

template <size_t N>
bool terminated(const char (&text)[N])
{
    return std::memchr(text, '\0', N) != nullptr;
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string blob(reinterpret_cast<const char*>(data), size);
    std::vector<ZVTransferAttributes5_25> out;
    uint32_t refused = 0;
    const uint32_t version = ZVReadTransferAttributes(blob, out, &refused);
    check(version == ZVAttributeVersion(blob));
    check(version != 0 || out.empty());
    for (const ZVTransferAttributes5_25& r : out) {
        check(r.direction < 4);
        check(r.uploadProgress <= 1000 && r.downloadProgress <= 1000);
        check(terminated(r.counterpart) && terminated(r.channelAddress) && terminated(r.path));
        check(r.direction == 2 || (r.channelAddress[0] == '\0' && r.keep == 0 && r.queued == 0));
    }
    if (out.empty())
        return 0;
    // Records accepted came from a blob exactly as long as its count says.
    uint32_t count;
    std::memcpy(&count, blob.data() + 4, 4);
    check(out.size() + refused == count);

    std::string again(ZV_ATTRIBUTES_HEADER + out.size() * sizeof(ZVTransferAttributes5_25), '\0');
    const uint32_t header[2] = {5, static_cast<uint32_t>(out.size())};
    std::memcpy(&again[0], header, sizeof header);
    std::memcpy(&again[ZV_ATTRIBUTES_HEADER], out.data(), out.size() * sizeof(ZVTransferAttributes5_25));
    std::vector<ZVTransferAttributes5_25> reread;
    check(ZVReadTransferAttributes(again, reread) == 5 && reread.size() == out.size());
    check(std::memcmp(reread.data(), out.data(), out.size() * sizeof(ZVTransferAttributes5_25)) == 0);
    return 0;
}
