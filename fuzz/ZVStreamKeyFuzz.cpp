// A stream key arrives encrypted in an RTMP connect: any cipher text under
// any hash decrypts to a key no longer than itself or is refused with an
// exception, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZVResultException.h"
#include "ZVTorrentHash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < ZVTorrentHash::SIZE)
        return 0;
    const ZVTorrentHash hash(data);
    const std::vector<char> cipher(reinterpret_cast<const char*>(data) + ZVTorrentHash::SIZE,
                                   reinterpret_cast<const char*>(data) + size);
    try {
        const std::string key = ZVUtil_decryptSKey(cipher, hash);
        // CBC with padding: whole blocks in, at least one pad byte dropped.
        if (cipher.size() % 16 != 0 || key.size() >= cipher.size())
            abort();
    } catch (const ZVResultException&) {
    }
    return 0;
}
