// A STUN answer on arbitrary bytes: what the parser accepts keeps its
// strings terminated inside their buffers, and the fields the tester sends
// encode back into a request the parser reads the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZVLog.h"
#include "ZVStunMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZVLog_logLevels(false, false, false, false);
    // A copy of its own size, so reading past the datagram is caught.
    std::vector<char> bytes(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
    StunMessage m;
    if (!stunParseMessage(bytes.data(), static_cast<unsigned>(bytes.size()), m))
        return 0;
    if (m.hasErrorCode && (m.errorCode.sizeReason >= sizeof(m.errorCode.reason) ||
                           strlen(m.errorCode.reason) > m.errorCode.sizeReason))
        abort();
    const StunAtrString* strings[] = {&m.username, &m.password, &m.serverName};
    for (const StunAtrString* s : strings)
        if (s->sizeValue >= STUN_MAX_STRING || strlen(s->value) > s->sizeValue)
            abort();
    StunMessage out;
    memset(&out, 0, sizeof(out));
    out.msgHdr = m.msgHdr;
    out.hasChangeRequest = m.hasChangeRequest;
    out.changeRequest = m.changeRequest;
    out.hasMappedAddress = m.hasMappedAddress;
    out.mappedAddress = m.mappedAddress;
    StunAtrString none;
    memset(&none, 0, sizeof(none));
    char buf[128];
    const unsigned n = stunEncodeMessage(out, buf, sizeof(buf), none);
    StunMessage back;
    if (n == 0 || !stunParseMessage(buf, n, back))
        abort();
    if (memcmp(back.msgHdr.id, m.msgHdr.id, sizeof(m.msgHdr.id)) != 0 ||
        back.hasMappedAddress != m.hasMappedAddress ||
        (m.hasMappedAddress && (back.mappedAddress.addr != m.mappedAddress.addr ||
                                back.mappedAddress.port != m.mappedAddress.port)) ||
        (m.hasChangeRequest && back.changeRequest.value != m.changeRequest.value))
        abort();
    return 0;
}
