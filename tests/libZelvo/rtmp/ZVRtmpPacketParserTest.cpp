/*
 * Checks a parser of RTMP chunk streams by feeding it wire bytes and looking at three things: the
 * value parse returns, what a recording listener was handed, and how many bytes stay in the buffer
 * chain. A return of MORE is the normal answer even after a complete message, DONE comes when the
 * listener asks to stop, and BAD comes with a reason. The input is hand-built bytes, the output of
 * the packetizer, or live sessions of ffmpeg and rtmpdump against a local server. Parser and chain
 * both keep state between calls, so a test that needs a clean start makes its own pair of them.
 */
#include "ZVRtmpPacketParser.h"

#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ZVRtmpPacketizer.h"
#include "ZVResultException.h"
#include "ZVRtmpTestPeer.h"

namespace ZV_UNIT_ID {

namespace {

// GoogleTest builds a new fixture for each test, so neither recorded messages nor a parser gone
// bad carries over into the next test.
struct ZVRtmpPacketParserTest : public ::testing::Test {
    ZVRtmpPacketParserTest()
        : listener(boost::make_shared<ZVRtmpTestRecorder>()), parser(listener)
    {
    }

    // Feeds the bytes in one piece and returns what parse answered.
    ZVParseResult feed(const std::string& bytes)
    {
        // The bytes go behind whatever earlier calls left unread, so a test can deliver one
        // message over several feeds.
        chain.put(ZVByteRange(bytes));
        return parser.parse(chain);
    }

    // Declared before the parser because members are initialised in declaration order and the
    // parser is built from it.
    boost::shared_ptr<ZVRtmpTestRecorder> listener;
    ZVRtmpPacketParser parser;
    ZVBufChain chain;
};

// A complete message of 16 bytes: 0x02 is a full header on chunk stream 2, then timestamp 0,
// length 4, type 1 (set chunk size) and stream id 0, then 00 01 00 00 = 65536. The lengths are
// given explicitly because a plain literal would end at its first zero byte.
const std::string CHUNK_SIZE65536 = std::string("\x02\x00\x00\x00\x00\x00\x04\x01\x00\x00\x00\x00", 12) +
                                    std::string("\x00\x01\x00\x00", 4);

// The size counts the three bytes in front of the text, the AMF0 string marker and a 16-bit
// length, so it must be at least 3; anything less wraps around in the subtraction. For 300 the
// text has 297 characters and the length bytes are 01 29.
std::string invokeBody(size_t size)
{
    // a string value padded so that the whole body has the wanted size
    std::string text(size - 3, 'c');
    return std::string("\x02", 1) + char((text.size() >> 8) & 0xFF) + char(text.size() & 0xFF) + text;
}

} // namespace

TEST_F(ZVRtmpPacketParserTest, ChunkSizeMessageInOnePieceAndByteByByte)
{
    EXPECT_EQ(ZV_PARSE_MORE, feed(CHUNK_SIZE65536));
    ASSERT_EQ(1u, listener->chunkSizes.size());
    EXPECT_EQ(65536u, listener->chunkSizes[0]);
    EXPECT_EQ(16u, chain.consumed());
    EXPECT_EQ(0u, chain.size());

    ZVRtmpPacketParser again(listener);
    ZVBufChain bytes;
    // The recorder is shared with the first parser and already holds one entry, so the count goes
    // from 1 to 2 at the last byte. Until then nothing is consumed: after 15 bytes the count of
    // consumed bytes is still 0, and the 16th takes all of them at once.
    for (size_t i = 0; i < CHUNK_SIZE65536.size(); ++i) {
        bytes.put(ZVByteRange(CHUNK_SIZE65536.substr(i, 1)));
        EXPECT_EQ(ZV_PARSE_MORE, again.parse(bytes));
        EXPECT_EQ(i + 1 < CHUNK_SIZE65536.size() ? 1u : 2u, listener->chunkSizes.size()) << i;
        EXPECT_EQ(i + 1 < CHUNK_SIZE65536.size() ? 0u : 16u, bytes.consumed()) << i;
    }
}

TEST_F(ZVRtmpPacketParserTest, CommandSplitIntoChunksAtEveryOffset)
{
    const std::string body = invokeBody(300);
    // The length 00 01 2C is 300 and type 0x14 is a command. At 128 bytes per chunk the body
    // travels as 128 + 128 + 44, and each 0xC3 between them is a one-byte header that continues
    // chunk stream 3. These bytes are not part of the body and must not show up in the decoded
    // text.
    std::string wire = std::string("\x03\x00\x00\x00\x00\x01\x2C\x14\x00\x00\x00\x00", 12);
    wire += body.substr(0, 128) + "\xC3" + body.substr(128, 128) + "\xC3" + body.substr(256);
    // Both ends are included, so one of the two puts is empty at split 0 and at split 314. The
    // latter also shows that parsing again with nothing new does not deliver the command twice.
    for (size_t split = 0; split <= wire.size(); ++split) {
        SCOPED_TRACE(split);
        ZVRtmpPacketParser p(listener);
        ZVBufChain c;
        listener->invokes.clear();
        c.put(ZVByteRange(wire.substr(0, split)));
        EXPECT_EQ(ZV_PARSE_MORE, p.parse(c));
        c.put(ZVByteRange(wire.substr(split)));
        EXPECT_EQ(ZV_PARSE_MORE, p.parse(c));
        ASSERT_EQ(1u, listener->invokes.size());
        ASSERT_EQ(1u, listener->invokes[0].size());
        EXPECT_EQ(body.substr(3), dynamic_cast<const ZVAmf0::String*>(listener->invokes[0][0].get())->text);
        EXPECT_EQ(0u, c.size());
    }
}

TEST_F(ZVRtmpPacketParserTest, UnknownTypeIsRefusedAndConsumesNothing)
{
    // Type 0x19 with a one-byte body. The message is complete, so the refusal is about its type
    // and not about missing bytes.
    const std::string wire = std::string("\x03\x00\x00\x00\x00\x00\x01\x19\x00\x00\x00\x00\x05", 13);
    EXPECT_EQ(ZV_PARSE_BAD, feed(wire));
    EXPECT_EQ(ZV_PARSE_REASON_UNSUPPORTED, parser.badReason());
    // All 13 bytes are still in the chain: a refused message is not taken out of it.
    EXPECT_EQ(wire.size(), chain.size());
}

TEST_F(ZVRtmpPacketParserTest, ContinuationOnUnknownStreamIsUnhandledTypeZero)
{
    // 0xC7 continues chunk stream 7, which has had no header to take a length or type from. The
    // byte is therefore a whole, empty message, consumed without reaching the invoke handler and
    // without making the stream bad.
    EXPECT_EQ(ZV_PARSE_MORE, feed(std::string("\xC7", 1)));
    EXPECT_EQ(1u, chain.consumed());
    EXPECT_TRUE(listener->invokes.empty());
    // the stream goes on behind it
    EXPECT_EQ(ZV_PARSE_MORE, feed(CHUNK_SIZE65536));
    EXPECT_EQ(1u, listener->chunkSizes.size());
}

TEST_F(ZVRtmpPacketParserTest, HandlerStatusOneStopsAtOnce)
{
    ZVAmf0::DataList values(1, boost::make_shared<ZVAmf0::String>("deleteStream"));
    std::string wire;
    ZVRtmpTestChunkCollector out;
    out.sendInvoke(values, 3, 0);
    // The second message is there to be left alone: once the handler stops the parser, exactly its
    // 16 bytes must remain in the chain, ready for whoever reads on.
    wire = out.bytes + CHUNK_SIZE65536;
    listener->stopOnInvoke = true;
    EXPECT_EQ(ZV_PARSE_DONE, feed(wire));
    EXPECT_EQ(1u, listener->invokes.size());
    EXPECT_TRUE(listener->chunkSizes.empty());
    EXPECT_EQ(CHUNK_SIZE65536.size(), chain.size());
}

TEST_F(ZVRtmpPacketParserTest, ExtendedTimestampsAreRead)
{
    // 20-byte audio message at 0x01000000 ms, the extended field repeated in
    // the continuation chunk as writers do
    parser.chunkSize = 16;
    const std::string body = std::string("\xAF\x01", 2) + std::string(18, 'a');
    // A timestamp field of FF FF FF says that the real value follows the header in four more
    // bytes. The length 0x14 is 20, so with a chunk size of 16 the body splits into 16 + 4.
    std::string wire = std::string("\x04\xFF\xFF\xFF\x00\x00\x14\x08\x01\x00\x00\x00", 12);
    wire += std::string("\x01\x00\x00\x00", 4) + body.substr(0, 16);
    // If the repeated field were not skipped, its four bytes would be taken as the end of the body
    // and the real last four would be left to be read as a header.
    wire += std::string("\xC4\x01\x00\x00\x00", 5) + body.substr(16);
    EXPECT_EQ(ZV_PARSE_MORE, feed(wire));
    ASSERT_EQ(1u, listener->audio.size());
    EXPECT_EQ(0x01000000, listener->audio[0].first);
    EXPECT_EQ(body, listener->audio[0].second);
    EXPECT_EQ(0u, chain.size());
}

TEST_F(ZVRtmpPacketParserTest, RestartedMessageDropsItsPartialBody)
{
    // 200 bytes announced, 128 arrive, then the stream restarts with 10
    std::string wire = std::string("\x03\x00\x00\x00\x00\x00\xC8\x14\x00\x00\x00\x00", 12) + std::string(128, 'x');
    // 72 bytes of the message are still owed here, so nothing is delivered yet.
    EXPECT_EQ(ZV_PARSE_MORE, feed(wire));
    const std::string small = invokeBody(10);
    // 0x43 is the header form without a stream id, on the same chunk stream 3. It announces a new
    // message of 10 bytes, and the decoded text must be those 7 characters with none of the 128
    // old bytes in front.
    EXPECT_EQ(ZV_PARSE_MORE, feed(std::string("\x43\x00\x00\x00\x00\x00\x0A\x14", 8) + small));
    ASSERT_EQ(1u, listener->invokes.size());
    EXPECT_EQ(small.substr(3), dynamic_cast<const ZVAmf0::String*>(listener->invokes[0][0].get())->text);
}

// Each refusal as BAD with its reason, nothing thrown; a bad parser stays bad
// and reads nothing more, not even a good message behind.
TEST_F(ZVRtmpPacketParserTest, RefusesMalformedStreamsWithAReason)
{
    struct Case {
        const char* name;
        // Set on the parser before it reads anything, so a case can put its message into a single
        // chunk or start from an unusable size.
        uint32_t chunkSize;
        std::string bytes;
        ZVParseReason why;
    };
    // The oversized message announces 0xFFFFFF bytes and sends none of them, so it has to be
    // refused from its header alone, before a body is collected. The null values number 0x07D0 =
    // 2000 and fit into one chunk of 4096, which leaves the number of values as the reason for
    // refusal.
    const Case cases[] = {
        {"chunk size message of 0", 128,
         std::string("\x02\x00\x00\x00\x00\x00\x04\x01\x00\x00\x00\x00\x00\x00\x00\x00", 16), ZV_PARSE_REASON_SYNTAX},
        {"message past the limit", 128, std::string("\x03\x00\x00\x00\xFF\xFF\xFF\x14\x00\x00\x00\x00", 12),
         ZV_PARSE_REASON_TOO_LARGE},
        {"unknown message type", 128, std::string("\x03\x00\x00\x00\x00\x00\x01\x63\x00\x00\x00\x00\x00", 13),
         ZV_PARSE_REASON_UNSUPPORTED},
        {"invoke that does not decode", 128, std::string("\x03\x00\x00\x00\x00\x00\x01\x14\x00\x00\x00\x00\x63", 13),
         ZV_PARSE_REASON_SYNTAX},
        {"chunk size of 0 in force", 0, CHUNK_SIZE65536, ZV_PARSE_REASON_UNSUPPORTED},
        // 2,000 one-byte nulls: a command holds a handful of values.
        {"invoke of too many values", 4096,
         std::string("\x03\x00\x00\x00\x00\x07\xD0\x14\x00\x00\x00\x00", 12) + std::string(2000, '\x05'),
         ZV_PARSE_REASON_TOO_LARGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::shared_ptr<ZVRtmpTestRecorder> rec = boost::make_shared<ZVRtmpTestRecorder>();
        ZVRtmpPacketParser p(rec);
        p.chunkSize = c.chunkSize;
        ZVBufChain in;
        in.put(ZVByteRange(c.bytes));
        EXPECT_EQ(ZV_PARSE_BAD, p.parse(in));
        EXPECT_EQ(c.why, p.badReason());
        EXPECT_TRUE(rec->chunkSizes.empty());
        EXPECT_TRUE(rec->invokes.empty());
        // With a usable chunk size and an emptied chain, the good message that follows would parse
        // on a new parser. BAD with the old reason can thus come only from the state the parser
        // kept.
        p.chunkSize = 128;
        in.clear();
        in.put(ZVByteRange(CHUNK_SIZE65536));
        EXPECT_EQ(ZV_PARSE_BAD, p.parse(in));
        EXPECT_EQ(c.why, p.badReason());
        EXPECT_TRUE(rec->chunkSizes.empty());
    }
    // The fixture's own parser has read nothing in this test and shows the reason of a parser that
    // has refused nothing.
    EXPECT_EQ(ZV_PARSE_REASON_NONE, parser.badReason());
}

// One unfinished message of almost 1 MiB on each of the 64 chunk streams
// would hold 64 MiB per connection: the unfinished bytes of all streams
// together are bounded, while a full message completing still passes.
TEST_F(ZVRtmpPacketParserTest, UnfinishedMessagesOfAllStreamsShareOneBound)
{
    parser.chunkSize = 65536;
    const uint32_t announced = ZV_RTMP_MAX_CLIENT_MESSAGE;
    // Each chunk stream starts an invoke of `announced` bytes and sends one
    // 64 KiB chunk of it.
    const auto start = [&](unsigned char stream) {
        std::string head("\x00\x00\x00\x00\x00\x00\x00\x14\x00\x00\x00\x00", 12);
        // A number below 64 leaves the top two bits of the byte zero, which selects the full
        // header form; the low six bits name the chunk stream. Numbering starts at 3 because lower
        // values have special uses in RTMP.
        head[0] = static_cast<char>(stream);
        head[4] = static_cast<char>((announced >> 16) & 0xFF);
        head[5] = static_cast<char>((announced >> 8) & 0xFF);
        head[6] = static_cast<char>(announced & 0xFF);
        return head + std::string(65536, 'x');
    };
    unsigned char stream = 3;
    // Stops when one more chunk would pass the bound. Each round opens another chunk stream and
    // leaves its message unfinished, so the partial bytes grow by 65536 at a time.
    for (; parser.partialBytes() + 65536 <= ZV_RTMP_MAX_CLIENT_PARTIAL; ++stream)
        ASSERT_EQ(ZV_PARSE_MORE, feed(start(stream))) << int(stream);
    // Exact equality requires the bound to be a multiple of 65536. Reaching the bound is allowed;
    // the next chunk, which would go past it, is refused.
    EXPECT_EQ(ZV_RTMP_MAX_CLIENT_PARTIAL, parser.partialBytes());
    EXPECT_EQ(ZV_PARSE_BAD, feed(start(stream)));
    EXPECT_EQ(ZV_PARSE_REASON_TOO_LARGE, parser.badReason());

    // A whole message of the largest size, in chunks, is read and freed.
    ZVRtmpPacketParser whole(listener);
    whole.chunkSize = 65536;
    ZVBufChain bytes;
    const std::string body = "\x2F" + std::string(announced - 1, 'a');   // MP3 audio
    // Only the 12 header bytes are reused, and byte 7, the message type, becomes audio so that the
    // body is handed over as raw bytes instead of being decoded as AMF0 values.
    std::string wire = start(3).substr(0, 12);
    wire[7] = '\x08';
    // The first chunk stands directly behind the full header; each later one needs the one-byte
    // continuation header of stream 3.
    for (size_t at = 0; at < body.size(); at += 65536) {
        if (at > 0)
            wire += '\xC3';
        wire += body.substr(at, 65536);
    }
    bytes.put(ZVByteRange(wire));
    EXPECT_EQ(ZV_PARSE_MORE, whole.parse(bytes));
    ASSERT_EQ(1u, listener->audio.size());
    EXPECT_EQ(body, listener->audio[0].second);
    // The buffered bytes no longer count once the message has been delivered; otherwise a long
    // session would reach the bound with finished messages.
    EXPECT_EQ(0u, whole.partialBytes());
}

// Messages written by the packetizer read back the same, whatever the chunk
// sizes, header forms and timestamps.
TEST_F(ZVRtmpPacketParserTest, ReadsWhatThePacketizerWrites)
{
    const uint32_t sizes[] = {1, 128, 4096, 65536};
    // 0xFFFFFE is the last value that fits the three-byte field, and 0xFFFFFF is the first that
    // needs the extended one, because the field's own maximum is the sign for it. 0x7FFFFFFF is
    // the largest value of the signed type.
    const int32_t stamps[] = {0, 1000, 0xFFFFFE, 0xFFFFFF, 0x1000000, 0x7FFFFFFF};
    for (uint32_t size : sizes) {
        for (int32_t ts : stamps) {
            SCOPED_TRACE(testing::Message() << "chunk size " << size << " timestamp " << ts);
            ZVRtmpTestChunkCollector out;
            out.packetizer.chunkSize = size;
            // 5005 bytes make 5005 chunks at size 1, 40 at size 128, two at 4096 and a single one
            // at 65536.
            const std::string payload = std::string("\x17\x01\x00\x00\x00", 5) + std::string(5000, 'v');
            out.packetizer.send(boost::make_shared<ZVRtmp::VideoData>(6, ts, false, 1, ZVByteRange(payload)));
            // Sent on the same packetizer, so its header may build on the first message's. The
            // recorder must see 40 for every first timestamp, not a sum of the two.
            out.packetizer.send(boost::make_shared<ZVRtmp::VideoData>(6, 40, true, 1, ZVByteRange(payload)));
            boost::shared_ptr<ZVRtmpTestRecorder> rec = boost::make_shared<ZVRtmpTestRecorder>();
            ZVRtmpPacketParser in(rec);
            in.chunkSize = size;
            ZVBufChain c;
            c.put(ZVByteRange(out.bytes));
            EXPECT_EQ(ZV_PARSE_MORE, in.parse(c));
            ASSERT_EQ(2u, rec->video.size());
            EXPECT_EQ(ts, rec->video[0].first);
            EXPECT_EQ(40, rec->video[1].first);
            EXPECT_EQ(payload, rec->video[0].second);
            EXPECT_EQ(payload, rec->video[1].second);
            EXPECT_EQ(0u, c.size());
        }
    }
}

// Real clients: ffmpeg and rtmpdump connect to a small listener, and the
// reader must decode exactly the commands they were told to send.
TEST_F(ZVRtmpPacketParserTest, DecodesFfmpegClientSession)
{
    ZVRtmpTestServer server;
    ASSERT_TRUE(server.listen());
    // The port is asked from the listening server, so listen has to succeed before the address can
    // be built.
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/vodapp/clip42";
    ZVRtmpTestProcess client("ffmpeg -hide_banner -loglevel error -rtmp_flashver 'LNX 11,2,202,235'"
                             " -rtmp_pageurl http://example.org/page.html -rtmp_swfurl http://example.org/p.swf"
                             " -rw_timeout 3000000 -i " + url + " -t 1 -f null - 2>&1");
    ASSERT_TRUE(server.serve(ZVRtmpTestServer::Session()));
    client.wait();

    const std::vector<ZVRtmpTestServer::Command>& cmds = server.commands;
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ("connect", cmds[0].name);
    EXPECT_EQ(1.0, cmds[0].transaction);
    const ZVAmf0::Object* connect = cmds[0].object();
    ASSERT_TRUE(connect);
    EXPECT_EQ("vodapp", connect->lookupPropertyStr("app"));
    EXPECT_EQ("LNX 11,2,202,235", connect->lookupPropertyStr("flashVer"));
    // The client splits the address: the application part stays in tcUrl, while clip42 is left out
    // here and turns up as the stream name in the play command.
    EXPECT_EQ("rtmp://127.0.0.1:" + std::to_string(server.port()) + "/vodapp", connect->lookupPropertyStr("tcUrl"));
    EXPECT_EQ("http://example.org/page.html", connect->lookupPropertyStr("pageUrl"));
    EXPECT_EQ("http://example.org/p.swf", connect->lookupPropertyStr("swfUrl"));
    EXPECT_TRUE(connect->lookupPropertyVal("audioCodecs"));
    EXPECT_TRUE(connect->lookupPropertyVal("videoCodecs"));

    const ZVRtmpTestServer::Command* create = server.find("createStream");
    const ZVRtmpTestServer::Command* play = server.find("play");
    ASSERT_TRUE(create);
    ASSERT_TRUE(play);
    EXPECT_GT(create->transaction, cmds[0].transaction);
    // The values of a command start with its name and transaction number; a null stands where
    // connect carries its object, and the stream name follows at index 3.
    ASSERT_GE(play->values.size(), 4u);
    EXPECT_EQ(ZVAmf0::NULL_MARKER, play->values[2]->type());
    EXPECT_EQ("clip42", play->string(3));
    // the buffer length a player asks for arrives as a user control message
    EXPECT_TRUE(server.sawBufferTime);
}

TEST_F(ZVRtmpPacketParserTest, DecodesRtmpdumpClientSession)
{
    ZVRtmpTestServer server;
    ASSERT_TRUE(server.listen());
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/liveapp";
    // The play path is given apart from the address with -y, so tcUrl is the whole of url. The
    // option -C S:extraArg adds a string to connect, and -B 1 ends the download after one second
    // of media.
    ZVRtmpTestProcess client("rtmpdump -q -r " + url + " -y mp4:movie.mp4 -f 'WIN 10,0,45,2'"
                             " -p http://example.net/watch -s http://example.net/player.swf"
                             " -C S:extraArg -m 3 -B 1 -o /dev/null 2>&1");
    ASSERT_TRUE(server.serve(ZVRtmpTestServer::Session()));
    client.wait();

    const std::vector<ZVRtmpTestServer::Command>& cmds = server.commands;
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ("connect", cmds[0].name);
    EXPECT_EQ(1.0, cmds[0].transaction);
    const ZVAmf0::Object* connect = cmds[0].object();
    ASSERT_TRUE(connect);
    EXPECT_EQ("liveapp", connect->lookupPropertyStr("app"));
    EXPECT_EQ("WIN 10,0,45,2", connect->lookupPropertyStr("flashVer"));
    EXPECT_EQ(url, connect->lookupPropertyStr("tcUrl"));
    EXPECT_EQ("http://example.net/watch", connect->lookupPropertyStr("pageUrl"));
    EXPECT_EQ("http://example.net/player.swf", connect->lookupPropertyStr("swfUrl"));
    // the extra connect argument follows the command object
    ASSERT_GE(cmds[0].values.size(), 4u);
    // Index 3 lies behind the name, the transaction number and the command object.
    EXPECT_EQ("extraArg", cmds[0].string(3));

    const ZVRtmpTestServer::Command* play = server.find("play");
    ASSERT_TRUE(play);
    ASSERT_GE(play->values.size(), 4u);
    EXPECT_EQ("mp4:movie.mp4", play->string(3));
    EXPECT_TRUE(server.find("createStream"));
    EXPECT_TRUE(server.sawBufferTime);
}

// Where a header is cut must not change what is read: a message whose
// header arrives in pieces is read as when it comes whole (found by the
// parser's fuzz target).
TEST_F(ZVRtmpPacketParserTest, AHeaderCutAnywhereReadsAsWhole)
{
    // The low six bits of the first byte are 0, which in RTMP announces a second byte for the
    // chunk stream number and makes the full header 13 bytes long. The cuts at 7 and 12 then fall
    // inside the header, the one at 13 right behind it and the one at 15 in the body.
    const std::string bytes("\x00\x00\x00\x00\x00\x24\x04\x01\x00\x00\x00\x00\x00\x00\x10\x00", 16);
    EXPECT_EQ(ZV_PARSE_MORE, feed(bytes));
    // What the uncut bytes produced is the yardstick, so the test demands the same result for each
    // cut and not a particular value. Each cut gets its own recorder to keep the lists comparable.
    const std::vector<unsigned long> whole = listener->chunkSizes;
    for (const size_t first : {7, 12, 13, 15}) {
        SCOPED_TRACE(first);
        boost::shared_ptr<ZVRtmpTestRecorder> cutListener = boost::make_shared<ZVRtmpTestRecorder>();
        ZVRtmpPacketParser cut(cutListener);
        ZVBufChain pieces;
        pieces.put(ZVByteRange(bytes.substr(0, first)));
        EXPECT_EQ(ZV_PARSE_MORE, cut.parse(pieces));
        pieces.put(ZVByteRange(bytes.substr(first)));
        EXPECT_EQ(ZV_PARSE_MORE, cut.parse(pieces));
        EXPECT_EQ(whole, cutListener->chunkSizes);
    }
}

}  // namespace ZV_UNIT_ID
