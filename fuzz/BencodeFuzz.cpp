// Bencode parser and tree builder on arbitrary bytes: whatever parses must
// encode again, and a dictionary's raw span must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ZVBencode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* p = reinterpret_cast<const char*>(data);
    unsigned long consumed = 0;
    const boost::shared_ptr<ZVBencode::Element> e = ZVBencode_parseElem(p, size, &consumed);
    if (!e)
        return 0;
    if (consumed == 0 || consumed > size)
        abort();
    const std::vector<char> again = e->vec();
    // A re-encoding parses to the same encoding (keys sorted, duplicates gone).
    unsigned long consumed2 = 0;
    const boost::shared_ptr<ZVBencode::Element> e2 = ZVBencode_parseElem(again.data(), again.size(), &consumed2);
    if (!e2 || consumed2 != again.size() || e2->vec() != again)
        abort();
    if (const boost::shared_ptr<ZVBencode::Dict> d = boost::dynamic_pointer_cast<ZVBencode::Dict>(e)) {
        if (d->m_raw.length != consumed || std::memcmp(d->m_raw.data, p, consumed) != 0)
            abort();
    }
    return 0;
}
