// The MP4 box reader on arbitrary bytes, pushed in slices whose sizes the
// fuzzer chooses, the way a file arrives piece by piece. Where the slices
// end must not matter: the boxes read (each box's own description) and how
// the reading ended agree with a second reading of the same bytes pushed in
// one piece.
//
// Seeds: tiny files made by
//   ffmpeg -f lavfi -i testsrc2=size=16x16:rate=5 -f lavfi -i sine=sample_rate=8000 -t 0.6 \
//     -c:v libx264 -preset veryfast -bf 2 -g 3 -c:a aac -b:a 8k -ac 1 [-movflags +faststart] seed.mp4
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/make_shared.hpp>

#include "ZVFuzzSplit.h"
#include "ZVLog.h"
#include "ZVMp4Parser.h"
#include "ZVResultException.h"

namespace {

class Listener : public ZVMp4ParserListener {
public:
    int onStartBox(uint64_t size, std::string const&) override
    {
        stopped = size > (1u << 24);
        return stopped ? 1 : 0;
    }
    int onBox(boost::shared_ptr<ZVMp4Box>& box) override
    {
        boxes += box->type + ":" + box->dump() + "\n";
        return 0;
    }
    std::string boxes;
    bool stopped = false;
};

// What a reading gave: its boxes, then how it ended.
std::string read(const std::string& bytes, const std::vector<size_t>& pieces)
{
    boost::shared_ptr<Listener> keep = boost::make_shared<Listener>();
    boost::shared_ptr<ZVMp4ParserListener> listener = keep;
    ZVMp4Parser parser(listener, "fuzz");
    size_t pos = 0;
    std::string end = "end";
    for (const size_t n : pieces) {
        boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>(bytes.data() + pos, uint32_t(n));
        pos += n;
        const bool last = pos >= bytes.size();
        // Nothing may be thrown: an exception ends the run as a crash.
        const ZVParseResult r = parser.push(buf, last);
        if ((r == ZV_PARSE_BAD) != (parser.badReason() != ZV_PARSE_REASON_NONE))
            abort();
        // Before the last slice, too few bytes only means: wait for more.
        if (r == ZV_PARSE_BAD || (last && r == ZV_PARSE_MORE)) {
            end = r == ZV_PARSE_BAD ? std::string("bad ") + ZVParseReason_name(parser.badReason()) : "short";
            if (r == ZV_PARSE_BAD && parser.push(buf, last) != ZV_PARSE_BAD)
                abort();
            break;
        }
        if (keep->stopped) {
            end = "stopped";
            break;
        }
    }
    return keep->boxes + end;
}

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
    const std::string sliced = read(cut.bytes, cut.pieces);
    if (sliced != read(cut.bytes, std::vector<size_t>(1, cut.bytes.size())))
        std::abort();
    return 0;
}
