// The MP4 box reader on arbitrary bytes, pushed in slices whose sizes the
// fuzzer chooses, the way a file arrives piece by piece.
//
// Seeds: tiny files made by
//   ffmpeg -f lavfi -i testsrc2=size=16x16:rate=5 -f lavfi -i sine=sample_rate=8000 -t 0.6 \
//     -c:v libx264 -preset veryfast -bf 2 -g 3 -c:a aac -b:a 8k -ac 1 [-movflags +faststart] seed.mp4

#include <cstddef>
#include <cstdint>

#include <boost/make_shared.hpp>

#include "ZVFuzzSplit.h"
#include "ZVLog.h"
#include "ZVMp4Parser.h"
#include "ZVResultException.h"

namespace {

class Listener : public ZVMp4ParserListener {
public:
    int onStartBox(uint64_t size, std::string const&) override { return size > (1u << 24) ? 1 : 0; }
    int onBox(boost::shared_ptr<ZVMp4Box>& box) override
    {
        box->dump();
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZVLog_logError = false;
    ZVLog_logWarn = false;
    if (size < 1)
        return 0;
    zvfuzz::Split cut = zvfuzz::split(data, size);
    if (cut.pieces.empty())
        cut.pieces.push_back(0);  // an empty file is pushed once, as the last
    boost::shared_ptr<ZVMp4ParserListener> listener = boost::make_shared<Listener>();
    ZVMp4Parser parser(listener, "fuzz");
    size_t pos = 0;
    for (const size_t n : cut.pieces) {
        boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>(cut.bytes.data() + pos, uint32_t(n));
        pos += n;
        try {
            parser.push(buf, pos >= cut.bytes.size());
        } catch (ZVResultException const& e) {
            if (e.result != ZV_ERR_EOF_EXCEEDED)
                break;
        }
    }
    return 0;
}
