// FLV files come from received packages: any bytes, pushed in slices the
// fuzzer chooses, must give tags or a BAD with a reason, never throw (an
// exception ends the run), and a failed or incomplete tag consumes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/make_shared.hpp>

#include "ZVFlvTagParser.h"
#include "ZVFuzzSplit.h"

namespace {

class Sink : public ZVFlvTagParserListener {
public:
    bool onTag(const boost::shared_ptr<ZVFlv::Tag>& tag) override
    {
        if (tag->type() == ZVFlv::Tag::SCRIPT_DATA)
            static_cast<ZVFlv::ScriptDataTag&>(*tag).dump();
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    boost::shared_ptr<ZVFlvTagParserListener> sink = boost::make_shared<Sink>();
    ZVFlvTagParser parser(sink);
    const zvfuzz::Split cut = zvfuzz::split(data, size);
    size_t pos = 0;
    for (const size_t n : cut.pieces) {
        const std::string part = cut.bytes.substr(pos, n);
        pos += n;
        const uint32_t before = parser.chain.size() + static_cast<uint32_t>(part.size());
        const ZVParseResult r = parser.push(boost::make_shared<ZVBuf>(part.data(), static_cast<uint32_t>(part.size())));
        if ((r == ZV_PARSE_BAD) != (parser.badReason() != ZV_PARSE_REASON_NONE) || r == ZV_PARSE_DONE)
            abort();
        if (r == ZV_PARSE_BAD) {
            // the failed tag stays at the front, and the parser stays bad
            if (parser.chain.size() < 15)
                abort();
            const uint32_t held = parser.chain.size();
            if (parser.push(boost::make_shared<ZVBuf>()) != ZV_PARSE_BAD || parser.chain.size() != held)
                abort();
            return 0;
        }
        if (parser.chain.size() > before)
            abort();
    }
    return 0;
}
