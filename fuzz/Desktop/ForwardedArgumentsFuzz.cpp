// The message a later copy of the desktop client sends the running one,
// fed in pieces the fuzzer chooses. Properties: how the bytes are cut
// makes no difference to the outcome or the arguments; the arguments
// never hold more bytes than came; a complete message's arguments, sent
// again in our own frames, come back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../ZVFuzzSplit.h"
#include "ForwardedArguments.h"

namespace {

void forwardedArgumentsFuzzCheck(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const zvfuzz::Split s = zvfuzz::split(data, size);
    plat::ForwardedArguments whole, pieces;
    const plat::ForwardedArguments::Status w = whole.feed(s.bytes.data(), s.bytes.size());
    plat::ForwardedArguments::Status p = plat::ForwardedArguments::NeedMore;
    size_t at = 0;
    for (size_t n : s.pieces) {
        p = pieces.feed(s.bytes.data() + at, n);
        at += n;
    }
    if (s.pieces.empty())
        p = pieces.feed(s.bytes.data(), s.bytes.size());
    forwardedArgumentsFuzzCheck(w == p);
    forwardedArgumentsFuzzCheck(whole.arguments() == pieces.arguments());
    size_t bytes = 0;
    for (const std::string& a : whole.arguments())
        bytes += a.size();
    forwardedArgumentsFuzzCheck(bytes <= s.bytes.size());
    if (w == plat::ForwardedArguments::Complete) {
        std::string again;
        for (const std::string& f : plat::ForwardedArguments::frames(whole.arguments()))
            again += f;
        plat::ForwardedArguments back;
        forwardedArgumentsFuzzCheck(back.feed(again.data(), again.size()) == plat::ForwardedArguments::Complete);
        forwardedArgumentsFuzzCheck(back.arguments() == whole.arguments());
    }
    return 0;
}
