// The MP4 box reader on arbitrary bytes, pushed in slices whose sizes come
// from the input's first byte, the way a file arrives piece by piece.
//
// Seeds: tiny files made by
//   ffmpeg -f lavfi -i testsrc2=size=16x16:rate=5 -f lavfi -i sine=sample_rate=8000 -t 0.6 \
//     -c:v libx264 -preset veryfast -bf 2 -g 3 -c:a aac -b:a 8k -ac 1 [-movflags +faststart] seed.mp4

#include <cstddef>
#include <cstdint>

#include <boost/make_shared.hpp>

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
    const size_t slice = data[0] == 0 ? size : data[0];
    ++data;
    --size;
    boost::shared_ptr<ZVMp4ParserListener> listener = boost::make_shared<Listener>();
    ZVMp4Parser parser(listener, "fuzz");
    for (size_t pos = 0; pos < size || pos == 0; pos += slice) {
        const size_t n = pos + slice > size ? size - pos : slice;
        boost::shared_ptr<ZVBuf> buf =
            boost::make_shared<ZVBuf>(reinterpret_cast<const char*>(data + pos), uint32_t(n));
        try {
            parser.push(buf, pos + n >= size);
        } catch (ZVResultException const& e) {
            if (e.result != ZV_ERR_EOF_EXCEEDED)
                break;
        }
        if (size == 0)
            break;
    }
    return 0;
}
