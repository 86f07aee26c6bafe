// A peer's extended handshake and a peer-exchange payload on arbitrary
// bytes: what the handshake parser accepts has names of 1 to 256 bytes and a
// request queue only where the bytes hold one, and an accepted exchange
// formats back to exactly the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZVBuf.h"
#include "ZVExtensionParser.h"
#include "ZVPeerExchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* p = reinterpret_cast<const char*>(data);
    const unsigned n = static_cast<unsigned>(size);
    ZVExtensionParser parser;
    if (parser.parse(p, n)) {
        if (parser.state() != ZVExtensionParser::State::Done)
            abort();
        for (const auto& e : parser.extensions())
            if (e.first.empty() || e.first.size() > ZVExtensionParser::MAX_NAME_LENGTH)
                abort();
        // A request queue is read from an integer under the key "reqq" only.
        static const char key[] = "4:reqqi";
        if (parser.requestQueue() != 0 && !memmem(p, n, key, sizeof key - 1))
            abort();
    }
    ZVPeerExchange pex;
    if (pex.receivedMessage(p, n) == ZV_OK) {
        ZVBuf again;
        pex.formatMessage(&again);
        if (again.length != n || std::memcmp(again.data, p, n) != 0)
            abort();
    }
    return 0;
}
