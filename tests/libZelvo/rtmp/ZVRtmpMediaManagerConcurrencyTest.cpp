// Media managers on one core while their reads complete on another thread,
// pieces arrive from the test's thread and viewers go away mid-play.

#include <random>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Mp4TestMedia.h"
#include "ZVMediaManagerTestSupport.h"
#include "ZVRtmpFlvManager.h"
#include "ZVRtmpMp4Manager.h"

namespace ZV_UNIT_ID {

using namespace mediatest;

namespace {

// Lays down the four-byte previous tag size, left at 0, then the 11-byte header and the data, so a
// tag takes 15 bytes more than its data. The substr(1) calls cut a 32-bit number to the 24 bits
// FLV has for sizes and timestamps.
std::string flvTag(int type, uint32_t ts, std::string const& data)
{
    std::string t = mp4test::be32(0) + char(type) + mp4test::be32(uint32_t(data.size())).substr(1);
    // FLV puts the top eight bits of the timestamp behind its low 24; the three zero bytes are the
    // stream id.
    t += mp4test::be32(ts).substr(1) + char(ts >> 24) + std::string(3, '\0');
    return t + data;
}

// About 350 KB of tags behind an "onMetaData" without an index.
std::string manyTagsFlv()
{
    std::string f = std::string("FLV\x01\x05", 5) + mp4test::be32(9);
    // The explicit length of 21 keeps the zero bytes; without it the string would end at the first
    // of them.
    f += flvTag(18, 0, std::string("\x02\x00\x0aonMetaData\x08\0\0\0\0\0\0\x09", 21));
    for (uint32_t i = 0; i < 350; ++i)
        f += flvTag(i % 3 ? 8 : 9, i * 20, std::string(1000, char('a' + i % 26)));
    return f;
}

// 200 video frames of 1500 bytes behind the movie box.
std::string manyFramesMp4()
{
    mp4test::Tables v;
    v.sampleEntry = mp4test::avc1Entry(mp4test::box("avcC", std::string("\x01\x64\x00\x1f\xff\xe1", 6)));
    v.stts.push_back(std::make_pair(200u, 40u));
    v.stscFirst.push_back(1);
    v.stscPerChunk.push_back(200);
    v.constantSize = 1500;
    v.sampleCount = 200;
    const std::string ftyp = mp4test::box("ftyp", "isom" + mp4test::be32(0x200) + "isom");
    std::string moov;
    // The chunk offset depends on the size of the movie box that holds it. The first pass only
    // finds that size; the second writes the real offset, past both boxes and the 8-byte mdat
    // header, and leaves the size as it was.
    for (int pass = 0; pass < 2; ++pass) {
        v.chunks = {ftyp.size() + moov.size() + 8};
        moov = mp4test::moov({mp4test::trak(v)}, 1000, 8000);
    }
    std::string frames;
    for (int i = 0; i < 200; ++i)
        frames += std::string(1500, char('A' + i % 26));
    return ftyp + moov + mp4test::be32(uint32_t(8 + frames.size())) + "mdat" + frames;
}

struct Viewer {
    boost::shared_ptr<Recorder> recorder;
    boost::shared_ptr<ZVRtmpMediaManager> manager;
};

// Runs on the core, where the managers are also reset, so the null check needs no lock. A viewer
// that has left is passed over.
void arrive(std::vector<Viewer>* viewers, uint32_t piece)
{
    for (Viewer& v : *viewers)
        if (v.manager)
            v.manager->pieceArrived(piece);
}

}  // namespace

TEST(ZVRtmpMediaManagerConcurrencyTest, ViewersPlayAndLeaveWhilePiecesArrive)
{
    const std::string files[2] = {manyTagsFlv(), manyFramesMp4()};
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "flv" : "mp4");
        Core core;
        boost::shared_ptr<FakeSource> source = boost::make_shared<FakeSource>(files[kind]);
        std::vector<Viewer> viewers(6);
        core.run([&] {
            for (Viewer& v : viewers) {
                v.recorder = boost::make_shared<Recorder>(*core.core, true);
                if (kind == 0)
                    v.manager.reset(new ZVRtmpFlvManager(*core.core, source, v.recorder));
                else
                    v.manager.reset(new ZVRtmpMp4Manager(*core.core, source, v.recorder));
                v.recorder->setManager(v.manager.get());
            }
        });
        std::vector<uint32_t> order;
        for (uint32_t p = 0; p < source->pieceCount(); ++p)
            order.push_back(p);
        std::mt19937 rng(11);
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t i = 0; i < order.size(); ++i) {
            source->give(order[i]);  // from this thread, as a disk thread would
            // Scheduled under the address of the vector, the key by which unschedule finds these
            // calls at the end.
            core.core->schedImmediate(boost::bind(&arrive, &viewers, order[i]), &viewers);
            if (i == order.size() / 2) {
                // Half the viewers leave with reads in flight.
                core.run([&] {
                    for (size_t v = 0; v < viewers.size(); v += 2) {
                        // The recorder was given a bare pointer, so it is cleared before the
                        // manager is destroyed.
                        viewers[v].recorder->setManager(0);
                        viewers[v].manager.reset();
                    }
                });
            }
        }
        for (size_t v = 1; v < viewers.size(); v += 2) {
            ASSERT_TRUE(viewers[v].recorder->waitForEnd());
            EXPECT_EQ(Event::COMPLETE, viewers[v].recorder->events().back().kind);
            // 351 is the 350 tags and onMetaData; 202 is the 200 frames and two messages more.
            EXPECT_EQ(kind == 0 ? 351u : 202u, messages(viewers[v].recorder->events()).size());
        }
        core.run([&] {
            for (Viewer& v : viewers)
                v.manager.reset();
        });
        // A queued arrive would still point at the vector, so such calls are dropped before it is
        // cleared.
        core.core->unschedule(&viewers, false);
        core.run([&] { viewers.clear(); });
    }
}

}  // namespace ZV_UNIT_ID
