// FLV files come from received packages: any bytes pushed in two slices must
// give tags or ZVResultException, and a failed or incomplete tag consumes
// nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/make_shared.hpp>

#include "ZVFlvTagParser.h"
#include "ZVResultException.h"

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
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t cut = size ? data[0] % (size + 1) : 0;
    const std::string parts[2] = {bytes.substr(0, cut), bytes.substr(cut)};
    for (const std::string& part : parts) {
        const uint32_t before = parser.chain.size() + static_cast<uint32_t>(part.size());
        try {
            parser.push(boost::make_shared<ZVBuf>(part.data(), static_cast<uint32_t>(part.size())));
        } catch (const ZVResultException&) {
            // the failed tag stays at the front
            if (parser.chain.size() < 15)
                abort();
            return 0;
        }
        if (parser.chain.size() > before)
            abort();
    }
    return 0;
}
