// Response heads come from any server or proxy: whatever the bytes and
// however they are split, the parser must consume only what it read, never
// run past the cap, and give the same answer as when fed in one piece.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVBufChain.h"
#include "ZVFuzzSplit.h"
#include "ZVHttpResponseHeader.h"
#include "ZVHttpResponseHeaderListener.h"

namespace {

struct Result {
    ZVParseResult result;
    bool done;
    uint32_t status;
    uint32_t left;
    std::string headers;
};

Result run(const std::string& in, const std::vector<size_t>& pieces)
{
    ZVHttpResponseHeader h((boost::shared_ptr<ZVHttpResponseHeaderListener>()));
    ZVBufChain chain;
    Result r = {ZV_PARSE_MORE, false, 0, 0, std::string()};
    unsigned long total = 0;
    size_t pos = 0;
    for (size_t n : pieces) {
        chain.put(ZVByteRange(in.data() + pos, static_cast<uint32_t>(n)));
        pos += n;
        const uint32_t before = chain.size();
        unsigned long consumed = 0;
        r.result = h.parse(chain, &consumed);
        if (consumed != before - chain.size())
            __builtin_trap();
        total += consumed;
        if (total > ZVHttpResponseHeader::MAX_HEAD_BYTES)
            __builtin_trap();
        if ((r.result == ZV_PARSE_DONE) != h.isDone())
            __builtin_trap();
        if (r.result != ZV_PARSE_MORE)
            break;
    }
    r.done = h.isDone();
    r.status = h.m_status;
    r.left = static_cast<uint32_t>(in.size() - total);
    for (const auto& kv : h.headers())
        r.headers += kv.first + "\n" + kv.second + "\n";
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const zvfuzz::Split cut = zvfuzz::split(data, size);
    const std::string& in = cut.bytes;
    if (in.empty())
        return 0;
    const Result whole = run(in, std::vector<size_t>(1, in.size()));
    const Result split = run(in, cut.pieces);
    // A failure may show up earlier when split (the cap is met sooner, a bad
    // prefix is seen before its line ends), so only compare finished heads.
    if (whole.done != split.done && whole.result != ZV_PARSE_BAD && split.result != ZV_PARSE_BAD)
        __builtin_trap();
    if (whole.done && split.done &&
        (whole.status != split.status || whole.left != split.left || whole.headers != split.headers))
        __builtin_trap();
    return 0;
}
