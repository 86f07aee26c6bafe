// Request bytes come from any local process (or a web page through the
// browser): whatever the bytes and however they are split, the parser must
// consume no more than it was offered, stay within its input limit, and find
// the same requests as when fed in one piece; it throws nothing, and a BAD
// always carries a reason (a thrown exception escapes and the fuzzer stops).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVByteRange.h"
#include "ZVFuzzSplit.h"
#include "ZVHttpRequestParser.h"

namespace {

class Rec : public ZVHttpRequestParserListener {
public:
    ZVFlow onRequest(const std::string& method, const std::string& url, const std::map<std::string, std::string>& params,
                   const std::map<std::string, std::string>& headers, const std::vector<char>& body) override
    {
        if (method.empty())
            __builtin_trap();
        std::string r = method + "\n" + url + "\n";
        for (const auto& kv : params)
            r += kv.first + "=" + kv.second + "\n";
        for (const auto& kv : headers)
            r += kv.first + ":" + kv.second + "\n";
        r.append(body.begin(), body.end());
        requests.push_back(r);
        return ZV_GO_ON;
    }
    void onFailure() override {}
    std::vector<std::string> requests;
};

std::vector<std::string> run(const std::string& in, const std::vector<size_t>& pieces)
{
    boost::shared_ptr<Rec> rec(new Rec());
    ZVHttpRequestParser parser(rec);
    std::string pending;
    unsigned long total = 0;
    size_t pos = 0;
    for (const size_t n : pieces) {
        pending.append(in, pos, n);
        pos += n;
        unsigned long consumed = 0;
        const ZVParseResult s = parser.streamParse(ZVByteRange(pending), &consumed);
        if (consumed > pending.size())
            __builtin_trap();
        pending.erase(0, consumed);
        total += consumed;
        if (total > ZVHttpRequestParser::MAX_INPUT_BYTES)
            __builtin_trap();
        if ((s == ZV_PARSE_BAD) != (parser.badReason() != ZV_PARSE_REASON_NONE))
            __builtin_trap();
        if (s == ZV_PARSE_BAD) {
            // Bad stays bad, with the same reason, and consumes nothing more.
            const ZVParseReason why = parser.badReason();
            if (parser.streamParse(ZVByteRange(pending), &consumed) != ZV_PARSE_BAD || consumed != 0 ||
                parser.badReason() != why)
                __builtin_trap();
            rec->requests.push_back(std::string("BAD\n") + ZVParseReason_name(why));
            break;
        }
    }
    return rec->requests;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const zvfuzz::Split cut = zvfuzz::split(data, size);
    const std::string& in = cut.bytes;
    const std::vector<std::string> whole = run(in, std::vector<size_t>(in.empty() ? 0 : 1, in.size()));
    const std::vector<std::string> split = run(in, cut.pieces);
    // Splitting only delays what the whole input shows at once, except that
    // a failure may come sooner (a bad method prefix is seen before its line
    // ends): compare the requests before any failure.
    const size_t n = whole.size() < split.size() ? whole.size() : split.size();
    for (size_t i = 0; i < n; ++i) {
        const bool failed = whole[i].compare(0, 4, "BAD\n") == 0 || split[i].compare(0, 4, "BAD\n") == 0;
        if (failed)
            break;
        if (whole[i] != split[i])
            __builtin_trap();
    }
    return 0;
}
