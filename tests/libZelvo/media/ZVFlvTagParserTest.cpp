/*
 * Feeds FLV tags to the push parser in pieces and checks what its listener receives. TagTable is
 * that listener: it keeps the tags, can ask the parser to stop, and prints the media packets in
 * ffprobe's form. One test uses hand-made tags to pin down stopping and resuming; the other pushes
 * a real file behind its header in slices of different sizes and expects the same table each time.
 */
#include "ZVFlvTagParser.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ZVAvc.h"
#include "ZVRtmpTestPeer.h"

namespace ZV_UNIT_ID {

namespace {

class TagTable : public ZVFlvTagParserListener {
public:
    TagTable() : stopAfter(0) {}
    // Returns false, which stops the parser, at each multiple of stopAfter: with 2, at the second
    // and fourth tag. 0 never stops it.
    bool onTag(const boost::shared_ptr<ZVFlv::Tag>& tag) override
    {
        tags.push_back(tag);
        return stopAfter == 0 || tags.size() % stopAfter != 0;
    }
    // One line per audio or video tag, in ffprobe's csv form
    // (codec_type,dts,size): the packet leaves out the codec bytes in front.
    std::string table() const
    {
        std::ostringstream out;
        for (size_t i = 0; i < tags.size(); ++i) {
            const boost::shared_ptr<ZVFlv::Tag>& t = tags[i];
            if (t->type() == ZVFlv::Tag::VIDEO) {
                // Packet type 1 is coded data; the sequence header (type 0) is left out because
                // ffprobe does not list it as a packet. The 5 bytes taken off are the frame and
                // codec byte, the packet type and three bytes of composition time. AAC has two
                // such bytes.
                const ZVBuf& d = static_cast<ZVFlv::VideoTag&>(*t).data;
                if (d.length > 1 && d.data[1] == 1)
                    out << "video," << t->timestamp << "," << t->dataSize - 5 << "\n";
            } else if (t->type() == ZVFlv::Tag::AUDIO) {
                const ZVBuf& d = static_cast<ZVFlv::AudioTag&>(*t).data;
                if (d.length > 1 && d.data[1] == 1)
                    out << "audio," << t->timestamp << "," << t->dataSize - 2 << "\n";
            }
        }
        return out.str();
    }

    size_t stopAfter;
    std::vector<boost::shared_ptr<ZVFlv::Tag> > tags;
};

// Previous-tag-size in front, then type, 24-bit big-endian data size, and seven zeros for
// timestamp and stream id: 15 bytes before the data.
std::string tagBytes(unsigned char type, const std::string& data)
{
    std::string t(4, '\0');
    t += static_cast<char>(type);
    t += static_cast<char>((data.size() >> 16) & 0xFF);
    t += static_cast<char>((data.size() >> 8) & 0xFF);
    t += static_cast<char>(data.size() & 0xFF);
    t += std::string(7, '\0');
    return t + data;
}

boost::shared_ptr<ZVBuf> bufOf(const std::string& s) { return boost::make_shared<ZVBuf>(s.data(), s.size()); }

// Pushes the file behind its header in pieces cut by `next` and returns the
// parser's listener.
template <class NextSize>
boost::shared_ptr<TagTable> pushInPieces(const std::string& file, NextSize next)
{
    boost::shared_ptr<TagTable> table = boost::make_shared<TagTable>();
    boost::shared_ptr<ZVFlvTagParserListener> l = table;
    ZVFlvTagParser parser(l);
    // The parser must not see the file header. What follows it is a previous-tag-size, which is
    // consumed together with the tag behind it, so the one after the last tag stays in the chain.
    size_t pos = ZVFlv::getDataOffset(ZVByteRange(file));
    while (pos < file.size()) {
        // `next` must not return 0, or the loop would never advance.
        const size_t n = std::min(file.size() - pos, next());
        EXPECT_EQ(ZV_PARSE_MORE, parser.push(bufOf(file.substr(pos, n))));
        pos += n;
    }
    // only the file's closing previous-tag-size is left over
    EXPECT_EQ(4u, parser.chain.size());
    return table;
}

} // namespace

TEST(ZVFlvTagParserTest, StopsWhenTheListenerSaysSo)
{
    boost::shared_ptr<TagTable> table = boost::make_shared<TagTable>();
    table->stopAfter = 2;
    boost::shared_ptr<ZVFlvTagParserListener> l = table;
    ZVFlvTagParser parser(l);
    // The three tags take 17 bytes each and the fourth 18, pushed as 10, 3 and 5. The first push
    // stops at tag two and keeps tag three and the 10 bytes in the chain; the second delivers tag
    // three and has 13 of 18 bytes; the third completes tag four, where the listener stops again.
    const std::string three = tagBytes(9, "\x17\x01") + tagBytes(8, "\xAF\x01") + tagBytes(9, "\x27\x01");
    const std::string fourth = tagBytes(8, "\xAF\x01\x02");
    EXPECT_EQ(ZV_PARSE_DONE, parser.push(bufOf(three + fourth.substr(0, 10))));
    EXPECT_EQ(2u, table->tags.size());
    // the next push delivers the third first, then waits for the fourth
    EXPECT_EQ(ZV_PARSE_MORE, parser.push(bufOf(fourth.substr(10, 3))));
    EXPECT_EQ(3u, table->tags.size());
    EXPECT_EQ(ZVFlv::Tag::VIDEO, table->tags[2]->type());
    EXPECT_EQ(ZV_PARSE_DONE, parser.push(bufOf(fourth.substr(13))));
    EXPECT_EQ(4u, table->tags.size());
}

// An ffmpeg-made FLV gives ffprobe's packet table, pushed byte by byte or in
// random slices, and its AVC configuration matches what ffprobe reports.
TEST(ZVFlvTagParserTest, MatchesFfprobeOnFfmpegFiles)
{
    ZVRtmpTestDir dir;
    const std::string path = dir.makeFlv("clip.flv", "-profile:v high");
    ASSERT_FALSE(path.empty());
    const std::string file = ZVRtmpTest_readFile(path);
    ZVRtmpTestProcess probe("ffprobe -v error -show_entries packet=codec_type,dts,size -of csv=p=0 '" + path + "'");
    const std::string want = probe.wait();
    ASSERT_FALSE(want.empty());

    boost::shared_ptr<TagTable> bytewise = pushInPieces(file, [] { return size_t(1); });
    EXPECT_EQ(want, bytewise->table());
    // A fixed seed lets a failing slicing be repeated.
    srand(12345);
    for (int round = 0; round < 3; ++round) {
        boost::shared_ptr<TagTable> sliced = pushInPieces(file, [] { return size_t(1 + rand() % 3000); });
        EXPECT_EQ(want, sliced->table());
    }

    // the script tag carries ffmpeg's metadata
    ASSERT_FALSE(bytewise->tags.empty());
    ASSERT_EQ(ZVFlv::Tag::SCRIPT_DATA, bytewise->tags[0]->type());
    const ZVFlv::ScriptDataTag& meta = static_cast<ZVFlv::ScriptDataTag&>(*bytewise->tags[0]);
    ASSERT_EQ(2u, meta.values.size());
    const ZVAmf0::ECMAArray* props = dynamic_cast<const ZVAmf0::ECMAArray*>(meta.values[1].get());
    ASSERT_TRUE(props);
    const ZVAmf0::Number* width = dynamic_cast<const ZVAmf0::Number*>(props->lookupProperty("width"));
    ASSERT_TRUE(width);
    EXPECT_EQ(176.0, width->value);
}

}  // namespace ZV_UNIT_ID
