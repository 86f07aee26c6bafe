/*
 * Feeds built and real MP4 bytes to the parser and checks the boxes, sizes and failures that come
 * back. There are two routes: Fixture pushes bytes through ZVMp4Parser and its Recorder notes what
 * is reported, while tests of single boxes and descriptors parse straight from a buffer chain. On
 * the first route trouble shows as ZV_PARSE_BAD with a reason, on the second as a
 * ZVResultException with a message. The parser keeps unread bytes and its failed state between
 * pushes, so cases that must not affect one another use separate Fixtures.
 */
#include "ZVMp4Parser.h"

#include <random>
#include <sstream>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "Mp4TestMedia.h"
#include "ZVResultException.h"

namespace ZV_UNIT_ID {

using namespace mp4test;

namespace {

// The size is cast to 32 bits, so this holds for strings below 4 GiB.
boost::shared_ptr<ZVBuf> bufOf(const std::string& s)
{
    return boost::make_shared<ZVBuf>(s.data(), uint32_t(s.size()));
}

// The whole string goes in as one buffer, so tests on such a chain say nothing about values split
// between buffers; the sliced pushes cover that.
ZVBufChain chainOf(const std::string& s)
{
    ZVBufChain c;
    c.add(bufOf(s));
    return c;
}

// Records what the parser reports; can refuse boxes by type.
class Recorder : public ZVMp4ParserListener {
public:
    // A non-zero return refuses the box, which then never reaches onBox. The size is that of the
    // whole box with its header. An empty skipType equals no real box type, so nothing is refused
    // by default.
    int onStartBox(uint64_t size, std::string const& type) override
    {
        // Noted before the decision, so refused boxes count as well, and a box offered again on a
        // later push is listed again.
        starts.push_back(type + ":" + std::to_string(size));
        return type == skipType ? 1 : 0;
    }
    int onBox(boost::shared_ptr<ZVMp4Box>& box) override
    {
        boxes.push_back(box);
        return 0;
    }
    std::string skipType;
    std::vector<std::string> starts;
    std::vector<boost::shared_ptr<ZVMp4Box> > boxes;
};

struct Fixture {
    Fixture() : rec(boost::make_shared<Recorder>()), listener(rec), parser(listener, "test") {}
    // What push said; lastError names the reason of a BAD.
    ZVParseResult push(const std::string& bytes, bool final = false)
    {
        boost::shared_ptr<ZVBuf> b = bufOf(bytes);
        // With final set the file ends with these bytes. That settles what was left open: a box of
        // size 0 becomes complete, a box cut short becomes BAD.
        const ZVParseResult r = parser.push(b, final);
        // Checked on each push through the Fixture: a reason is set exactly when the result is
        // BAD.
        EXPECT_EQ(r == ZV_PARSE_BAD, parser.badReason() != ZV_PARSE_REASON_NONE);
        lastError = ZVParseReason_name(parser.badReason());
        return r;
    }
    // Members are built in the order they are declared, and each of these three is made from the
    // one before it, so the order must stay. rec and listener share one object: rec gives the
    // tests its records, listener is the interface type handed to the parser.
    boost::shared_ptr<Recorder> rec;
    boost::shared_ptr<ZVMp4ParserListener> listener;
    ZVMp4Parser parser;
    std::string lastError;
};

// A text of the whole tree with every field the frame table reads, so two
// trees compare equal exactly when they hold the same data.
void describe(const ZVMp4Box& b, std::ostream& out, int depth = 0)
{
    // Containers print their own line and then call this again for their children one level
    // deeper. Required children such as mvhd, tkhd, mdia and stbl are followed without a null
    // check, so the tree must come from a parse that succeeded.
    out << std::string(depth * 2, ' ') << b.type << " " << b.dump();
    if (const ZVMp4MoovBox* m = dynamic_cast<const ZVMp4MoovBox*>(&b)) {
        out << "\n";
        describe(*m->mvhd, out, depth + 1);
        for (size_t i = 0; i < m->traks.size(); ++i)
            describe(*m->traks[i], out, depth + 1);
        return;
    }
    if (const ZVMp4TrakBox* t = dynamic_cast<const ZVMp4TrakBox*>(&b)) {
        out << " " << t->tkhd->width << "x" << t->tkhd->height << "\n";
        describe(*t->mdia, out, depth + 1);
        return;
    }
    if (const ZVMp4MdiaBox* m = dynamic_cast<const ZVMp4MdiaBox*>(&b)) {
        out << " ts " << m->mdhd->timescale << " dur " << m->mdhd->duration << "\n";
        describe(*m->minf->stbl, out, depth + 1);
        return;
    }
    if (const ZVMp4StblBox* s = dynamic_cast<const ZVMp4StblBox*>(&b)) {
        out << "\n";
        for (size_t i = 0; i < s->stsd->entries.size(); ++i)
            describe(*s->stsd->entries[i], out, depth + 1);
        for (size_t i = 0; i < s->stts->entries.size(); ++i)
            out << s->stts->entries[i].sample_count << "/" << s->stts->entries[i].sample_delta << " ";
        for (size_t i = 0; i < s->stsc->entries.size(); ++i)
            out << s->stsc->entries[i].first_chunk << "/" << s->stsc->entries[i].samples_per_chunk
                << " ";
        // A parsed stbl has exactly one of stsz and stz2, and one of stco and co64, so if the
        // first is null the second is there.
        const std::vector<uint32_t>& sizes = s->stsz ? s->stsz->entries : s->stz2->entries;
        for (size_t i = 0; i < sizes.size(); ++i)
            out << sizes[i] << " ";
        const std::vector<uint64_t>& chunks = s->stco ? s->stco->entries : s->co64->entries;
        for (size_t i = 0; i < chunks.size(); ++i)
            out << chunks[i] << " ";
        // stss may be absent. The "k" keeps its sample numbers apart from the chunk offsets before
        // them; without it, offsets 100 and 200 would read the same as offset 100 with sync sample
        // 200.
        if (s->stss)
            for (size_t i = 0; i < s->stss->entries.size(); ++i)
                out << "k" << s->stss->entries[i] << " ";
        out << "\n";
        return;
    }
    if (const ZVMp4Avc1Box* a = dynamic_cast<const ZVMp4Avc1Box*>(&b)) {
        out << " extra " << (a->extra ? a->extra->str() : std::string("-")) << "\n";
        return;
    }
    if (const ZVMp4Mp4aBox* a = dynamic_cast<const ZVMp4Mp4aBox*>(&b)) {
        // Later links of this chain may be missing in a valid file, so they are tested one by one.
        // esDescriptor is not, because an esds that holds another kind of descriptor fails to
        // parse.
        const bool full = a->esds && a->esds->esDescriptor->decoderConfig &&
                          a->esds->esDescriptor->decoderConfig->decoderSpecificInfo;
        out << " asc "
            << (full ? a->esds->esDescriptor->decoderConfig->decoderSpecificInfo->info->str()
                     : std::string("-"))
            << "\n";
        return;
    }
    // Boxes with no branch above, such as ftyp and generic ones, are told apart by their type and
    // dump alone.
    out << "\n";
}

// The boxes are written in the order they were reported, so a change of order makes two texts
// differ too.
std::string describe(const std::vector<boost::shared_ptr<ZVMp4Box> >& boxes)
{
    std::ostringstream out;
    for (size_t i = 0; i < boxes.size(); ++i)
        describe(*boxes[i], out);
    return out.str();
}

// A small but complete movie: one video and one audio track.
std::string smallMovie()
{
    // The tables agree with each other: 3 samples in stts, one chunk of 3, and 3 sizes. At 12800
    // ticks a second, 512 ticks make 0.04 s a frame.
    Tables v;
    v.sampleEntry = avc1Entry(box("avcC", std::string("\x01\x64\x00\x1f\xff", 5)) + box("pasp", be32(1) + be32(1)));
    v.stts = {{3, 512}};
    v.stscFirst = {1};
    v.stscPerChunk = {3};
    v.sizes = {10, 20, 30};
    v.chunks = {100};
    v.hasStss = true;
    v.stss = {1};
    v.timescale = 12800;
    Tables a;
    // The audio track has a different timescale, which lets a test tell the two tracks apart. The
    // chunk offsets 100 and 200 are only numbers in a table; no test here follows them to sample
    // data.
    a.sampleEntry = mp4aEntry(esds("\x12\x10"));
    a.stts = {{2, 1024}};
    a.stscFirst = {1};
    a.stscPerChunk = {2};
    a.sizes = {5, 6};
    a.chunks = {200};
    a.timescale = 44100;
    return moov({trak(v), trak(a)});
}

}  // namespace

TEST(ZVMp4ParserTest, ShortPushesWaitAndReadTheBoxFromItsStart)
{
    // The ftyp box is 24 bytes long: 8 of header, 4 of major brand, 4 of minor version and two
    // brands of 4. The cuts at 7, 17 and 27 bytes fall inside its header, inside its payload and 3
    // bytes into the moov header.
    const std::string file = box("ftyp", "isom" + be32(512) + "isomavc1") + smallMovie();
    Fixture f;
    EXPECT_EQ(ZV_PARSE_MORE, f.push(file.substr(0, 7)));
    EXPECT_TRUE(f.rec->starts.empty());  // not even the header yet
    EXPECT_EQ(ZV_PARSE_MORE, f.push(file.substr(7, 10)));
    EXPECT_EQ(ZV_PARSE_MORE, f.push(file.substr(17, 10)));
    // Both starts are for ftyp. At 17 bytes its header is known but the box is incomplete; at 27
    // it is read again from its start and finished. The 3 bytes left over are too few to start
    // moov.
    EXPECT_EQ(2u, f.rec->starts.size());  // once per push while incomplete
    EXPECT_EQ(ZV_PARSE_DONE, f.push(file.substr(27)));
    ASSERT_EQ(2u, f.rec->boxes.size());
    const ZVMp4FtypBox& ftyp = dynamic_cast<const ZVMp4FtypBox&>(*f.rec->boxes[0]);
    // The minor version 512 shows as nothing, because the dump gives that field as text and not as
    // a number.
    EXPECT_EQ("FTYP BOX: major_brand isom, minor_version , compatible_brand isom, "
              "compatible_brand avc1",
              ftyp.dump());
    EXPECT_EQ("moov", f.rec->boxes[1]->type);
}

TEST(ZVMp4ParserTest, SameTreeWhateverTheSlices)
{
    ASSERT_TRUE(haveFfmpeg()) << "ffmpeg and ffprobe are needed (scripts/install-deps.sh)";
    const std::string dir = makeTempDir();
    // One second at 25 frames with a keyframe at least every 10 gives several sync samples. ffmpeg
    // writes moov behind mdat by default, so the parser has to get past the media data first.
    ASSERT_EQ(0, run("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i "
                     "sine=frequency=440:sample_rate=8000 -t 1 -c:v libx264 -preset veryfast "
                     "-bf 2 -g 10 -pix_fmt yuv420p -c:a aac -b:a 16k -ac 1 '" +
                     dir + "/s.mp4'"));
    const std::string file = readFile(dir + "/s.mp4");
    // The file is in memory by now, so the directory can go before the next assertion has a chance
    // to end the test.
    run("rm -rf '" + dir + "'");
    ASSERT_GT(file.size(), 1000u);

    Fixture whole;
    EXPECT_EQ(ZV_PARSE_DONE, whole.push(file, true));
    const std::string want = describe(whole.rec->boxes);
    // Two empty texts would compare equal as well, so this makes sure there is a tree to compare.
    EXPECT_NE(std::string::npos, want.find("moov"));

    Fixture bytes;
    for (size_t i = 0; i < file.size(); ++i) {
        // Only the last byte is pushed as final. DONE and MORE both occur on the way, as a byte
        // either completes a box or does not.
        const ZVParseResult r = bytes.push(file.substr(i, 1), i + 1 == file.size());
        // ASSERT ends the test at the first BAD; later pushes fail the same way and would add a
        // message for each remaining byte.
        ASSERT_TRUE(r == ZV_PARSE_DONE || r == ZV_PARSE_MORE) << i << " " << bytes.lastError;
    }
    EXPECT_EQ(want, describe(bytes.rec->boxes));

    // The fixed seed gives the same slices on each run. The generator carries on from round to
    // round, so the five rounds cut the file differently, into pieces of 1 to 700 bytes.
    std::mt19937 rng(7);
    for (int round = 0; round < 5; ++round) {
        Fixture slices;
        size_t pos = 0;
        while (pos < file.size()) {
            const size_t n = std::min(file.size() - pos, size_t(rng() % 700 + 1));
            const ZVParseResult r = slices.push(file.substr(pos, n), pos + n == file.size());
            ASSERT_TRUE(r == ZV_PARSE_DONE || r == ZV_PARSE_MORE) << slices.lastError;
            pos += n;
        }
        EXPECT_EQ(want, describe(slices.rec->boxes));
    }
}

TEST(ZVMp4ParserTest, TopLevelSizeForms)
{
    {
        SCOPED_TRACE("largesize");
        Fixture f;
        // Size 1 means that a 64-bit size follows the type. Here it is 20, 16 of header and 4 of
        // payload. The empty box pushed behind it is found only if the first one ends at the right
        // place.
        const std::string big = be32(1) + "free" + be64(16 + 4) + "abcd";
        EXPECT_EQ(ZV_PARSE_DONE, f.push(big + box("free", "")));
        ASSERT_EQ(2u, f.rec->boxes.size());
        // Unlike the size given to onStartBox, the dump's size leaves out the header: 20 - 16 = 4.
        EXPECT_EQ("GENERIC BOX: size 4, type free", f.rec->boxes[0]->dump());
    }
    {
        SCOPED_TRACE("largesize past 32 bits can only be skipped");
        Fixture f;
        f.rec->skipType = "mdat";
        // A refused box gives DONE at once, although only 2 of its 4 GiB are there.
        EXPECT_EQ(ZV_PARSE_DONE, f.push(be32(1) + "mdat" + be64(0x100000000ull) + "xx"));
        EXPECT_EQ("mdat:4294967296", f.rec->starts.at(0));
        Fixture g;
        // The same box, when wanted, fails right away instead of asking for more bytes.
        EXPECT_EQ(ZV_PARSE_BAD, g.push(be32(1) + "mdat" + be64(0x100000000ull) + "xx"));
        EXPECT_EQ(ZV_PARSE_REASON_TOO_LARGE, g.parser.badReason());
        EXPECT_TRUE(g.rec->boxes.empty());
    }
    {
        SCOPED_TRACE("size 0 runs to the end of the file");
        Fixture f;
        // Size 0 gives no end, so the box stays open over both pushes. The final one closes it
        // with 3 + 3 + 2 = 8 bytes of payload.
        EXPECT_EQ(ZV_PARSE_MORE, f.push(be32(0) + "free" + "abc"));
        EXPECT_EQ(ZV_PARSE_MORE, f.push("def"));
        EXPECT_EQ(ZV_PARSE_DONE, f.push("gh", true));
        ASSERT_EQ(1u, f.rec->boxes.size());
        EXPECT_EQ("GENERIC BOX: size 8, type free", f.rec->boxes[0]->dump());
    }
    {
        SCOPED_TRACE("uuid");
        Fixture f;
        // Its extended type cut off: incomplete before the file's end, bad at it.
        EXPECT_EQ(ZV_PARSE_MORE, f.push(be32(40) + "uuid"));
        // An empty final push adds no bytes and only says that the file has ended.
        EXPECT_EQ(ZV_PARSE_BAD, f.push("", true));
        EXPECT_EQ(ZV_PARSE_REASON_SYNTAX, f.parser.badReason());
        Fixture e;
        // The 40 bytes are 8 of header, 16 of extended type and 16 of payload. This push stops 5
        // bytes into the extended type and the next one brings the other 11. The zeros that fill
        // it up are not part of the reported type.
        EXPECT_EQ(ZV_PARSE_MORE, e.push(be32(40) + "uuid" + "myext"));
        EXPECT_EQ(ZV_PARSE_DONE, e.push(std::string(11, '\0') + std::string(16, 'p')));
        ASSERT_EQ(1u, e.rec->boxes.size());
        EXPECT_EQ("myext", e.rec->boxes[0]->type);
        Fixture g;
        EXPECT_EQ(ZV_PARSE_DONE, g.push(be32(40) + "uuid" + std::string("myext\0\0\0\0\0\0\0\0\0\0\0", 16) +
                                std::string(16, 'p')));
        ASSERT_EQ(1u, g.rec->boxes.size());
        EXPECT_EQ("myext", g.rec->boxes[0]->type);
        EXPECT_EQ("GENERIC BOX: size 16, type myext", g.rec->boxes[0]->dump());
    }
    {
        SCOPED_TRACE("refused box stays buffered");
        Fixture f;
        f.rec->skipType = "free";
        EXPECT_EQ(ZV_PARSE_DONE, f.push(box("free", "1234")));
        // No bytes are new, yet the box is offered again because refusing it did not consume it.
        // That makes two starts, and once skipType is cleared a third empty push delivers the box.
        EXPECT_EQ(ZV_PARSE_DONE, f.push(""));
        EXPECT_EQ(2u, f.rec->starts.size());
        EXPECT_TRUE(f.rec->boxes.empty());
        f.rec->skipType.clear();
        EXPECT_EQ(ZV_PARSE_DONE, f.push(""));
        EXPECT_EQ(1u, f.rec->boxes.size());
    }
    {
        SCOPED_TRACE("a box claiming more than the file holds");
        Fixture f;
        EXPECT_EQ(ZV_PARSE_MORE, f.push(box("free", "1234").substr(0, 10)));
        EXPECT_EQ(ZV_PARSE_BAD, f.push("", true));
        // A payload cut off by the end of the file is TRUNCATED, whereas a cut inside the uuid
        // header above is SYNTAX.
        EXPECT_EQ(ZV_PARSE_REASON_TRUNCATED, f.parser.badReason());
    }
}

TEST(ZVMp4ParserTest, ContainerRules)
{
    // Skips the moov header of 8 bytes and a version 0 mvhd of 108. The number depends on
    // smallMovie putting such an mvhd first.
    const std::string track = smallMovie().substr(8 + 108);  // the two traks
    {
        SCOPED_TRACE("missing mvhd");
        Fixture f;
        EXPECT_EQ(ZV_PARSE_BAD, f.push(box("moov", track)));
        EXPECT_EQ(ZV_PARSE_REASON_SYNTAX, f.parser.badReason());
        // After a failure every later push fails the same way.
        EXPECT_EQ(ZV_PARSE_BAD, f.push(""));
    }
    {
        SCOPED_TRACE("second mvhd wins; iods and unknown boxes dropped");
        const std::string iods = fullBox("iods", 0, 0, descriptor(0x10, be16(0x004F) + "\xff\xff"));
        boost::shared_ptr<ZVMp4MoovBox> m = boost::dynamic_pointer_cast<ZVMp4MoovBox>(
            parseTopLevel(box("moov", mvhd(600, 1) + iods + box("zzzz", "q") + track +
                                          mvhd(900, 2, 1))));
        ASSERT_TRUE(m);
        // These values come from the last child, mvhd(900, 2, 1); the 600 and 1 of the first are
        // gone.
        EXPECT_EQ(900u, m->mvhd->timescale);
        EXPECT_EQ(2u, m->mvhd->duration);
        EXPECT_EQ(1u, m->mvhd->version);
        ASSERT_EQ(2u, m->traks.size());
        // Tracks keep their order in the file, video before audio.
        EXPECT_EQ(12800u, m->traks[0]->mdia->mdhd->timescale);
        EXPECT_EQ(44100u, m->traks[1]->mdia->mdhd->timescale);
    }
    struct Case {
        const char* name;
        std::string stbl;
        // The message expected from the exception, or null where the parse must succeed.
        const char* error;
    };
    // Tables with a count of 0 are enough, as these cases are about which children are present and
    // not what they hold.
    const std::string stsd = fullBox("stsd", 0, 0, be32(0));
    const std::string stts = fullBox("stts", 0, 0, be32(0));
    const std::string stsc = fullBox("stsc", 0, 0, be32(0));
    const std::string stsz = fullBox("stsz", 0, 0, be32(0) + be32(0));
    const std::string stz2 = fullBox("stz2", 0, 0, be32(8) + be32(0));
    const std::string stco = fullBox("stco", 0, 0, be32(0));
    const std::string co64 = fullBox("co64", 0, 0, be32(0));
    // The cases drop or double one child of a valid set. The last one also shows that stz2 and
    // co64 do in place of stsz and stco.
    const Case cases[] = {
        {"no stsd", stts + stsc + stsz + stco, "no stsd box"},
        {"no stts", stsd + stsc + stsz + stco, "no stts box"},
        {"no stsc", stsd + stts + stsz + stco, "no stsc box"},
        {"both sizes", stsd + stts + stsc + stsz + stz2 + stco, "bad sample size boxes"},
        {"no sizes", stsd + stts + stsc + stco, "bad sample size boxes"},
        {"both offsets", stsd + stts + stsc + stsz + stco + co64, "bad chunk offset boxes"},
        {"no offsets", stsd + stts + stsc + stz2, "bad chunk offset boxes"},
        {"no stss is fine", stsd + stts + stsc + stz2 + co64, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZVMp4StblBox stbl;
        const std::string bytes = box("stbl", c.stbl);
        ZVBufChain chain = chainOf(bytes);
        try {
            // The arguments after the chain are the payload size without the 8-byte header and the
            // offset at which the payload starts.
            stbl.parse(chain, uint32_t(bytes.size() - 8), 8);
            // Reached only if nothing was thrown, so a case that expects an error fails here.
            EXPECT_EQ(0, c.error);
            EXPECT_FALSE(stbl.stss);
            EXPECT_TRUE(stbl.stsd->entries.empty());
        } catch (ZVResultException const& e) {
            // A null error means no exception was expected, and the comparison below needs a real
            // string, so the loop must not go on.
            ASSERT_NE(nullptr, c.error) << e.toStr();
            EXPECT_EQ(c.error, e.message);
            EXPECT_EQ(ZV_FAILURE, e.result);
        }
    }
}

TEST(ZVMp4ParserTest, TypesAreComparedExactly)
{
    // 78 bytes is the length of the fixed fields of a video sample entry, so the other two entries
    // differ from a bare avc1 only in their type.
    const std::string entries = avc1Entry("") + box("AVC1", std::string(78, '\0')) +
                                box("avc2", std::string(78, '\0'));
    const std::string bytes = fullBox("stsd", 0, 0, be32(3) + entries);
    ZVMp4StsdBox stsd;
    ZVBufChain chain = chainOf(bytes);
    // parse returns the offset just behind the box, here the end of the input.
    EXPECT_EQ(bytes.size(), stsd.parse(chain, uint32_t(bytes.size() - 8), 8));
    ASSERT_EQ(3u, stsd.entries.size());
    EXPECT_TRUE(boost::dynamic_pointer_cast<ZVMp4Avc1Box>(stsd.entries[0]));
    EXPECT_FALSE(boost::dynamic_pointer_cast<ZVMp4Avc1Box>(stsd.entries[0])->extra);
    EXPECT_EQ("GENERIC BOX: size 78, type AVC1", stsd.entries[1]->dump());
    EXPECT_EQ("GENERIC BOX: size 78, type avc2", stsd.entries[2]->dump());
}

// Malformed boxes fail at once as malformed, whatever sits behind them, and
// reserve nothing for counts their box cannot hold.
TEST(ZVMp4ParserTest, MalformedBoxesFailFast)
{
    // Zeros behind the bad size keep the chain from running out there, so the size itself has to
    // be found wrong.
    const std::string tail = std::string(64, '\0');
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases;
    // 0 and 1 are left out because at the top level they are valid: to the end of the file, and a
    // 64-bit size.
    for (uint32_t size = 2; size < 8; ++size)
        cases.push_back({"top-level size below the header", be32(size) + "free" + tail});
    cases.push_back({"largesize 0", be32(1) + "free" + be64(0) + tail});
    // One less than the 16 bytes that the long header itself takes.
    cases.push_back({"largesize 15", be32(1) + "free" + be64(15) + tail});
    // Inside a container 0 is refused too, since only a top-level box may run to the end of the
    // file. Size 1 takes its 64-bit size from the zeros of the tail, which makes it 0.
    for (uint32_t size = 0; size < 8; ++size)
        cases.push_back({"child size 0..7", box("moov", be32(size) + "mvhd" + tail)});
    cases.push_back({"child past its parent", box("moov", be32(200) + "mvhd" + tail)});
    cases.push_back({"child largesize past its parent",
                     box("moov", be32(1) + "free" + be64(300) + tail)});
    // 20 is less than the 24 bytes that a uuid header takes with its extended type.
    cases.push_back({"short uuid child", box("moov", be32(20) + "uuid" + "abcdefgh")});
    cases.push_back({"stsd count 0xFFFFFFFF",
                     box("moov", mvhd(1, 1) +
                                     box("trak", box("mdia", box("minf", box("stbl",
                                         fullBox("stsd", 0, 0, be32(0xFFFFFFFF))))))) + tail});
    // Each of these has a count followed by a single value of 4 bytes. The loop over the cases
    // looks only at BAD; the message for such counts is checked further down.
    const char* tables[] = {"stts", "stsc", "stco", "co64", "stss"};
    for (const char* t : tables)
        cases.push_back({t, box("moov", fullBox(t, 0, 0, be32(0xFFFFFFFF) + be32(1)))});
    cases.push_back({"stsz", box("moov", fullBox("stsz", 0, 0, be32(0) + be32(0xFFFFFFFF)))});
    cases.push_back({"stz2", box("moov", fullBox("stz2", 0, 0, be32(16) + be32(0xFFFFFFFF)))});
    cases.push_back({"stz2 field 12", box("moov", fullBox("stz2", 0, 0, be32(12) + be32(1)))});
    cases.push_back({"descriptor past its box",
                     box("moov", fullBox("esds", 0, 0, std::string("\x03\x7f\x00\x01", 4)))});
    cases.push_back({"mvhd cut short", box("moov", fullBox("mvhd", 0, 0, be32(1)))});
    // Each round wraps the result of the last, so the mvhd ends up inside 100 moov boxes.
    std::string nested = mvhd(1, 1);
    for (int i = 0; i < 100; ++i)
        nested = box("moov", nested);
    cases.push_back({"nested too deeply", nested});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        EXPECT_EQ(ZV_PARSE_BAD, f.push(c.bytes, true)) << f.lastError;
        EXPECT_TRUE(f.rec->boxes.empty());
    }

    // The counts are refused before anything is reserved for them, not by
    // an allocation that happens to fail.
    std::vector<std::string> huge;
    for (const char* t : tables)
        huge.push_back(fullBox(t, 0, 0, be32(0xFFFFFFFF) + be32(1)));
    huge.push_back(fullBox("stsd", 0, 0, be32(0xFFFFFFFF) + avc1Entry("")));
    // A constant size of 0 means that one size per sample follows, so the count has to fit the
    // box. With any other constant no list follows.
    huge.push_back(fullBox("stsz", 0, 0, be32(0) + be32(0xFFFFFFFF)));
    huge.push_back(fullBox("stz2", 0, 0, be32(16) + be32(0xFFFFFFFF)));
    for (const std::string& b : huge) {
        SCOPED_TRACE(b.substr(4, 4));
        // The 1000 bytes behind the box leave data in the chain, so the count must be measured
        // against the box and not against what is buffered.
        ZVBufChain chain = chainOf(b + std::string(1000, '\0'));
        try {
            ZVMp4BoxFactory::parse(chain, 0);
            ADD_FAILURE() << "no exception";
        } catch (ZVResultException const& e) {
            EXPECT_EQ("Bad MP4: table count exceeds its box", e.message);
            EXPECT_EQ(ZV_FAILURE, e.result);
        }
    }
}

TEST(ZVMp4ParserTest, HeaderBoxFields)
{
    {
        SCOPED_TRACE("mvhd versions");
        boost::shared_ptr<ZVMp4MvhdBox> v0 =
            boost::dynamic_pointer_cast<ZVMp4MvhdBox>(parseTopLevel(mvhd(1000, 5000, 0)));
        // The duration needs more than 32 bits, which only the 64-bit fields of version 1 can
        // hold.
        boost::shared_ptr<ZVMp4MvhdBox> v1 = boost::dynamic_pointer_cast<ZVMp4MvhdBox>(
            parseTopLevel(mvhd(1000, 0x123456789ull, 1)));
        ASSERT_TRUE(v0 && v1);
        EXPECT_EQ(5000u, v0->duration);
        EXPECT_EQ(3u, v0->next_track_ID);
        EXPECT_EQ(0x123456789ull, v1->duration);
        EXPECT_EQ(2u, v1->modification_time);
        // next_track_ID is the last field of the box, so a wrong width of any field before it
        // would show here.
        EXPECT_EQ(3u, v1->next_track_ID);
        // 16.16 fixed point for 1.0; the volume below is 1.0 in 8.8.
        EXPECT_EQ(0x00010000u, v1->rate);
        EXPECT_EQ(0x0100, v1->volume);
        EXPECT_EQ("MVHD: version 1 duration 4886718345 next_track_ID 3", v1->dump());
    }
    {
        SCOPED_TRACE("tkhd");
        boost::shared_ptr<ZVMp4TkhdBox> t0 =
            boost::dynamic_pointer_cast<ZVMp4TkhdBox>(parseTopLevel(tkhd(320, 240, 0)));
        // 1/65536 is the smallest step of a 16.16 number and exact in a double, so the widths can
        // be compared with EXPECT_EQ.
        boost::shared_ptr<ZVMp4TkhdBox> t1 = boost::dynamic_pointer_cast<ZVMp4TkhdBox>(
            parseTopLevel(tkhd(320 + 1 / 65536.0, 240, 1)));
        ASSERT_TRUE(t0 && t1);
        EXPECT_EQ(320.0, t0->width);
        EXPECT_EQ(240.0, t0->height);
        EXPECT_EQ(1u, t0->track_ID);
        EXPECT_EQ(320 + 1 / 65536.0, t1->width);
        EXPECT_EQ(3, t1->flags->data[2]);
    }
    {
        SCOPED_TRACE("ftyp brands");
        boost::shared_ptr<ZVMp4FtypBox> f8 =
            boost::dynamic_pointer_cast<ZVMp4FtypBox>(parseTopLevel(box("ftyp", "mp42" + be32(0))));
        // Behind the 8 fixed bytes come 6 more: one whole brand of 4, and "xy", which is too short
        // for a brand and is dropped.
        boost::shared_ptr<ZVMp4FtypBox> f14 = boost::dynamic_pointer_cast<ZVMp4FtypBox>(
            parseTopLevel(box("ftyp", "mp42" + be32(0) + "isomxy")));
        ASSERT_TRUE(f8 && f14);
        EXPECT_TRUE(f8->compatible_brands.empty());
        ASSERT_EQ(1u, f14->compatible_brands.size());
        EXPECT_EQ("isom", f14->compatible_brands[0]->str());
    }
}

TEST(ZVMp4ParserTest, SampleEntriesAndDescriptors)
{
    {
        SCOPED_TRACE("avc1 keeps its child boxes");
        const std::string children = box("avcC", "\x01\x02") + box("btrt", be32(7));
        boost::shared_ptr<ZVMp4Avc1Box> a =
            boost::dynamic_pointer_cast<ZVMp4Avc1Box>(parseTopLevel(avc1Entry(children)));
        ASSERT_TRUE(a && a->extra);
        // The children are kept as raw bytes with their headers, not as parsed boxes.
        EXPECT_EQ(children, a->extra->str());
    }
    {
        SCOPED_TRACE("mp4a with its esds");
        boost::shared_ptr<ZVMp4Mp4aBox> a = boost::dynamic_pointer_cast<ZVMp4Mp4aBox>(
            parseTopLevel(mp4aEntry(esds(std::string("\x12\x10", 2)))));
        ASSERT_TRUE(a && a->esds);
        EXPECT_EQ(std::string("\x12\x10", 2),
                  a->esds->esDescriptor->decoderConfig->decoderSpecificInfo->info->str());
    }
    {
        // An entry whose esds is not its first child, is not an ES
        // descriptor or is missing costs that track its configuration only.
        SCOPED_TRACE("mp4a without a usable esds");
        // The outer descriptor has tag 0x04, a decoder config, where an esds needs 0x03.
        const std::string badEsds = fullBox("esds", 0, 0, descriptor(0x04, std::string(13, '\0')));
        const std::string entries[] = {mp4aEntry(box("free", "") + esds("\x11\x90")),
                                       mp4aEntry(badEsds), mp4aEntry(""),
                                       box("mp4a", std::string(10, '\0'))};
        for (size_t i = 0; i < 4; ++i) {
            // All four entries must still give a box. The last has 10 bytes, fewer than the 28 of
            // fixed fields in an audio sample entry, and even that only leaves esds unset.
            boost::shared_ptr<ZVMp4Mp4aBox> a =
                boost::dynamic_pointer_cast<ZVMp4Mp4aBox>(parseTopLevel(entries[i]));
            ASSERT_TRUE(a) << i;
            if (i == 0)
                EXPECT_TRUE(a->esds);  // found behind the box in front of it
            else
                EXPECT_FALSE(a->esds) << i;
        }
        ZVMp4EsdsBox direct;
        ZVBufChain chain = chainOf(badEsds);
        try {
            // Parsed on its own the same esds throws, so it is the mp4a entry that turns this
            // failure into a missing esds.
            direct.parse(chain, uint32_t(badEsds.size() - 8), 8);
            ADD_FAILURE() << "no exception";
        } catch (ZVResultException const& e) {
            EXPECT_EQ("was not an ES_Descriptor", e.message);
        }
    }
    {
        SCOPED_TRACE("ES descriptor with URL and OCR, 13-byte decoder config, empty info");
        // Flags 0x60 are 0x40 for a URL, given as a length of 3 and its text, and 0x20 for the
        // 16-bit OCR id 9. Both must be stepped over to reach the decoder config.
        const std::string es1 = descriptor(
            0x03, be16(1) + "\x60" + "\x03" + "url" + be16(9) +
                      descriptor(0x04, std::string(13, '\0') + descriptor(0x05, "")));
        // The zero flags byte is built with std::string(1, '\0') because a literal "\0" would add
        // nothing.
        const std::string es2 = descriptor(0x03, be16(1) + std::string(1, '\0') +
                                                     descriptor(0x04, std::string(13, '\0')));
        ZVBufChain c1 = chainOf(es1);
        ZVBufChain c2 = chainOf(es2);
        std::pair<boost::shared_ptr<ZVMp4Descriptor>, uint32_t> d1 =
            ZVMp4DescriptorFactory::parse(c1, 0);
        std::pair<boost::shared_ptr<ZVMp4Descriptor>, uint32_t> d2 =
            ZVMp4DescriptorFactory::parse(c2, 0);
        boost::shared_ptr<ZVMp4ESDescriptor> e1 =
            boost::dynamic_pointer_cast<ZVMp4ESDescriptor>(d1.first);
        boost::shared_ptr<ZVMp4ESDescriptor> e2 =
            boost::dynamic_pointer_cast<ZVMp4ESDescriptor>(d2.first);
        ASSERT_TRUE(e1 && e2);
        EXPECT_EQ(es1.size(), d1.second);
        ASSERT_TRUE(e1->decoderConfig && e1->decoderConfig->decoderSpecificInfo);
        ASSERT_TRUE(e1->decoderConfig->decoderSpecificInfo->info);
        // An empty decoder info is there with length 0, whereas in the second descriptor, which
        // has none, the pointer itself is null.
        EXPECT_EQ(0u, e1->decoderConfig->decoderSpecificInfo->info->length);
        ASSERT_TRUE(e2->decoderConfig);
        EXPECT_FALSE(e2->decoderConfig->decoderSpecificInfo);
    }
    {
        SCOPED_TRACE("four size bytes, the fourth ends the size whatever its top bit");
        // Each size byte gives 7 bits, so 80 80 80 84 is 4. The top bit of the fourth would
        // announce a fifth byte, but the payload starts there: 1 tag byte + 4 size bytes + 4 of
        // payload = 9.
        const std::string d = std::string("\x0e\x80\x80\x80\x84", 5) + be32(0x01020304);
        ZVBufChain c = chainOf(d);
        std::pair<boost::shared_ptr<ZVMp4Descriptor>, uint32_t> r =
            ZVMp4DescriptorFactory::parse(c, 0);
        boost::shared_ptr<ZVMp4EsIdInc> inc = boost::dynamic_pointer_cast<ZVMp4EsIdInc>(r.first);
        ASSERT_TRUE(inc);
        EXPECT_EQ(0x01020304u, inc->Track_ID);
        EXPECT_EQ(9u, r.second);
    }
    {
        SCOPED_TRACE("object descriptor URL and a generic tag");
        // 0x0060 holds the id 1 in its upper 10 bits and the URL flag 0x20 below it; a length of 2
        // and the URL follow.
        const std::string od = descriptor(0x11, be16(0x0060) + "\x02" + "ab");
        ZVBufChain c = chainOf(od + descriptor(0x42, "xyz"));
        std::pair<boost::shared_ptr<ZVMp4Descriptor>, uint32_t> r =
            ZVMp4DescriptorFactory::parse(c, 0);
        EXPECT_EQ("OBJECT_DESCR_TAG", r.first->dump());
        EXPECT_EQ(od.size(), r.second);
        // The end of the first descriptor is the offset at which the second starts. Its tag 0x42
        // is 66 in decimal.
        std::pair<boost::shared_ptr<ZVMp4Descriptor>, uint32_t> g =
            ZVMp4DescriptorFactory::parse(c, r.second);
        EXPECT_EQ("GENERIC_DESCRTAG: tag 66", g.first->dump());
    }
}

TEST(ZVMp4ParserTest, SampleTables)
{
    {
        SCOPED_TRACE("stsz with a constant size reads nothing behind the count");
        const std::string b = fullBox("stsz", 0, 0, be32(1000) + be32(5));
        ZVMp4StszBox s;
        ZVBufChain c = chainOf(b + "trailing");
        // The returned offset stops at the count, 20 bytes in, although the chain goes on.
        EXPECT_EQ(b.size(), s.parse(c, uint32_t(b.size() - 8), 8));
        EXPECT_EQ(1000u, s.sample_size);
        EXPECT_EQ(5u, s.sample_count);
        EXPECT_TRUE(s.entries.empty());
    }
    {
        SCOPED_TRACE("stz2 with 4-bit fields");
        // Two entries share a byte, high half first: 12 30 gives 1, 2, 3. With an odd count the
        // last low half is padding.
        const std::string b = fullBox("stz2", 0, 0, be32(4) + be32(3) + "\x12\x30");
        ZVMp4Stz2Box s;
        ZVBufChain c = chainOf(b);
        s.parse(c, uint32_t(b.size() - 8), 8);
        EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), s.entries);
    }
    {
        SCOPED_TRACE("stz2 with 8 and 16-bit fields");
        const std::string b8 = fullBox("stz2", 0, 0, be32(8) + be32(2) + "\xff\x01");
        const std::string b16 = fullBox("stz2", 0, 0, be32(16) + be32(2) + be16(0xABCD) + be16(7));
        ZVMp4Stz2Box s8, s16;
        ZVBufChain c8 = chainOf(b8), c16 = chainOf(b16);
        s8.parse(c8, uint32_t(b8.size() - 8), 8);
        s16.parse(c16, uint32_t(b16.size() - 8), 8);
        EXPECT_EQ((std::vector<uint32_t>{255, 1}), s8.entries);
        EXPECT_EQ((std::vector<uint32_t>{0xABCD, 7}), s16.entries);
    }
    {
        SCOPED_TRACE("stco widened, co64 whole");
        // The largest 32-bit offset must come out as 4294967295 in the 64-bit entries and not turn
        // negative on the way.
        const std::string so = fullBox("stco", 0, 0, be32(1) + be32(0xFFFFFFFF));
        const std::string co = fullBox("co64", 0, 0, be32(1) + be64(0x100000002ull));
        ZVMp4StcoBox s;
        ZVMp4Co64Box c;
        ZVBufChain cs = chainOf(so), cc = chainOf(co);
        s.parse(cs, uint32_t(so.size() - 8), 8);
        c.parse(cc, uint32_t(co.size() - 8), 8);
        EXPECT_EQ(4294967295ull, s.entries.at(0));
        EXPECT_EQ(0x100000002ull, c.entries.at(0));
    }
    {
        SCOPED_TRACE("a table cut short is missing data, not malformed");
        const std::string b = fullBox("stts", 0, 0, be32(2) + be32(1) + be32(1) + be32(1) + be32(1));
        ZVMp4SttsBox s;
        // The box is 32 bytes long and the chain holds 29. parse below still gets the full payload
        // size, so the count of 2 fits the box and the failure comes only when the bytes run out.
        ZVBufChain c = chainOf(b.substr(0, b.size() - 3));
        try {
            s.parse(c, uint32_t(b.size() - 8), 8);
            ADD_FAILURE() << "no exception";
        } catch (ZVResultException const& e) {
            EXPECT_EQ(ZV_ERR_EOF_EXCEEDED, e.result);
            EXPECT_EQ("Not enough data", e.message);
        }
    }
}

}  // namespace ZV_UNIT_ID
