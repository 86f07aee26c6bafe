// The frame table and codec configurations of whatever movie box the input
// holds: every table combination the box reader accepts must expand without
// crashing or unbounded memory. Every frame the table keeps lies inside the
// file (the size it was given), has a finite time, and the table is in time
// order.
//
// Seeds: the movie boxes of tiny files made as for ZVMp4ParserFuzz.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <boost/make_shared.hpp>

#include "ZVLog.h"
#include "ZVMp4Parser.h"
#include "ZVResultException.h"
#include "ZVRtmpMp4ManagerMp4Data.h"

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

class Listener : public ZVMp4ParserListener {
public:
    int onBox(boost::shared_ptr<ZVMp4Box>& box) override
    {
        boost::shared_ptr<ZVMp4MoovBox> moov = boost::dynamic_pointer_cast<ZVMp4MoovBox>(box);
        if (moov)
            movies.push_back(moov);
        return 0;
    }
    std::vector<boost::shared_ptr<ZVMp4MoovBox> > movies;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZVLog_logError = false;
    ZVLog_logWarn = false;
    boost::shared_ptr<Listener> keep = boost::make_shared<Listener>();
    boost::shared_ptr<ZVMp4ParserListener> listener = keep;
    ZVMp4Parser parser(listener, "fuzz");
    boost::shared_ptr<ZVBuf> buf =
        boost::make_shared<ZVBuf>(reinterpret_cast<const char*>(data), uint32_t(size));
    try {
        parser.push(buf, true);
    } catch (ZVResultException const&) {
    }
    for (size_t m = 0; m < keep->movies.size(); ++m) {
        // The file size lets the table refuse samples; the input's own size
        // keeps most of them.
        const uint64_t fileSize = size * 64;
        ZVRtmpMp4ManagerMp4Data d(keep->movies[m], fileSize);
        const ZVRtmpMp4ManagerMp4Data::Frames frames = d.get_frames();
        double previous = -INFINITY;
        for (const ZVRtmpMp4ManagerMp4Data::Frame& f : frames) {
            require(f.m_offset <= fileSize && f.m_size <= fileSize - f.m_offset);
            require(std::isfinite(f.m_timecode) && std::isfinite(f.m_composition));
            require(f.m_timecode >= previous);
            previous = f.m_timecode;
        }
        for (size_t i = 0; i < d.num_tracks(); ++i) {
            d.track_format(i);
            try {
                d.track_get_sample_offset_size(i);
            } catch (ZVResultException const&) {
            }
        }
        try {
            d.get_video_extra();
        } catch (ZVResultException const&) {
        }
        try {
            d.get_audio_extra();
        } catch (ZVResultException const&) {
        }
    }
    return 0;
}
