/*
 * Plays the client side of RTMP sessions against a server connection and compares what comes back:
 * the raw handshake bytes, a printed transcript of the control messages and commands, the media
 * messages, and the state number, which is 0 once the connection is gone. The fixture's harness
 * pairs the connection with a fake transfer and a synthetic media manager, and table tests build a
 * fresh harness for each case so that no state leaks between them. Sessions run in a fixed order
 * of handshake, connect, createStream and play. Binding to a transfer can finish after the read
 * that asked for it, so tests that feed a raw connect call settle() before they look at its
 * answer. Media moves only when a test calls written(), which stands for a socket that has
 * drained.
 */
#include "ZVRtmpConn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ZVRtmpServerTestSupport.h"
#include "ZVStreamKeyTestSupport.h"
#include "ZVRuntime.h"
#include "ZVUtil.h"

namespace ZV_UNIT_ID {

using zvrtmp::ConnHarness;
using zvrtmp::Tag;
using zvrtmp::Wire;

namespace {

std::string hmac(const std::string& key, const std::string& data)
{
    // The digest is binary and may hold zero bytes, so the copy below goes by the buffer's length
    // and not by a terminator.
    const boost::shared_ptr<ZVBuf> d = ZVRtmpConn::sha256_hmac(ZVByteRange(key), ZVByteRange(data));
    return std::string(d->data, d->length);
}

std::string keyServer(size_t n)
{
    // Two prefixes of the same key are in use: 36 bytes sign the server's own block, and 68 bytes
    // turn the client's digest into the key for the second block. The length is passed explicitly
    // because the key is raw bytes.
    return std::string(reinterpret_cast<const char*>(ZVRtmpConn::KeyServer), n);
}

using zvrtmp::fixedFrames;
using zvrtmp::rtmpState;

// The server's answers to a connect (its objectEncoding echoed as `encoding`)
// and to a play of "clip", as the transcript prints them.
std::vector<std::string> connectAnswers(const std::string& encoding)
{
    // `encoding` lands directly before the closing brace, so it must bring its own leading space:
    // " objectEncoding=0" gives "succeeded. objectEncoding=0 }", and an empty string gives
    // "succeeded. }". Callers compare whole vectors, so the order of these four lines is part of
    // the check.
    return {"invoke onBWDone 2 null", "window 131072", "ping 0 0",
            "invoke _result 1 null { level=status code=NetConnection.Connect.Success "
            "description=Connection succeeded." + encoding + " }"};
}

std::vector<std::string> playAnswers()
{
    // In the ping lines the first number is the event and the second the stream: 4 says that
    // stream 1 is recorded, 0 that it begins. These five lines are also the 5 that the state table
    // expects for a play.
    return {"chunksize 65536", "ping 4 1", "ping 0 1",
            "invoke onStatus 1 null { level=status code=NetStream.Play.Reset details=clip "
            "description=Playing and resetting clip. clientId=1 }",
            "invoke onStatus 1 null { level=status code=NetStream.Play.Start details=clip "
            "description=Started playing clip. clientId=1 }"};
}


// Gives each test one harness with one registered transfer, not yet connected. The tests either
// feed the handshake themselves or call toPlaying() to skip to a running stream.
class ZVRtmpConnTest : public ::testing::Test {
protected:
    ZVRtmpConnTest() : frames(fixedFrames())
    {
        // The harness gets a pointer and not a copy, so tests can compare what was sent with this
        // same vector afterwards.
        h.access->frames = &frames;
        hash = h.addTorrent(torrent);
    }

    // Handshake, connect, createStream, play: the connection plays.
    void toPlaying(const std::string& extra = "")
    {
        // `extra` is added to the connect's query, so it needs its own leading "&", as in
        // "&key=...".
        h.connectTo(hash, extra);
        h.feed(Wire().invoke(Wire::command("createStream", 2)).take());
        h.feed(Wire().invoke(Wire::command("play", 3, {Wire::s("clip"), Wire::n(-2000)}), 8, 1).take());
        // ASSERT_* returns from the function it stands in, so this helper has to return void, and
        // a failure here does not stop the test that called it.
        ASSERT_EQ(rtmpState(ZVRtmpConn::State::Playing), h.state());
    }
    // Taken before a command is fed, this is the mark to hand to linesFrom(), which then returns
    // only the lines that the command caused.
    size_t linesNow() const { return h.seen.lines.size(); }
    std::vector<std::string> linesFrom(size_t from) const
    {
        return std::vector<std::string>(h.seen.lines.begin() + from, h.seen.lines.end());
    }
    // The number of messages the connection has asked its manager for so far. The tests compare
    // two readings to see whether an event caused another request; -1 means that the callback did
    // not run.
    int requests()
    {
        int n = -1;
        h.withManager(0, [&](zvrtmp::SyntheticManager& m) { n = m.requests; });
        return n;
    }

    // Declared before the harness because members are destroyed in reverse order: the harness
    // holds a pointer to this vector and must go first.
    std::vector<Tag> frames;
    ConnHarness h;
    zvrtmp::FakeTorrent torrent;
    ZVTorrentHash hash;
};

// ---- handshake ----

TEST_F(ZVRtmpConnTest, PlainHandshakeWaitsForAllOfC1AndEchoesIt)
{
    // The hello is 1537 bytes: one version byte and the 1536 bytes of C1. Feeding 1536 therefore
    // leaves exactly one byte missing, the tightest case for a server that must wait for the whole
    // block.
    const std::string hello = zvrtmp::clientHello(0);
    h.feed(hello.substr(0, 1536));   // one byte short
    EXPECT_TRUE(h.handshake.empty() && h.out.empty());
    h.feed(hello.substr(1536));
    // 3073 is 1 + 1536 + 1536: the version byte, the server's block S1 and the second block S2. S1
    // thus starts at index 1 and S2 at 1537.
    ASSERT_EQ(3073u, h.handshake.size());
    EXPECT_EQ('\x03', h.handshake[0]);
    const std::vector<unsigned char>& s1 = ZVRtmpConn::HandshakeServer();
    EXPECT_EQ(std::string(s1.begin(), s1.end()), h.handshake.substr(1, 1536));
    // In the plain handshake S2 is C1 byte for byte, without the client's version byte in front.
    EXPECT_EQ(hello.substr(1), h.handshake.substr(1537));
    EXPECT_EQ(rtmpState(ZVRtmpConn::State::Handshake2), h.state());
    h.feed(std::string(1536, 'x'));   // any C2
    EXPECT_EQ(rtmpState(ZVRtmpConn::State::Connect), h.state());
}

TEST_F(ZVRtmpConnTest, ServerBlockCarriesAVersionAndADigestPlayersCheck)
{
    const std::vector<unsigned char>& s1 = ZVRtmpConn::HandshakeServer();
    ASSERT_EQ(1536u, s1.size());
    EXPECT_GE(s1[4], 3);   // clients check the digest from version 3 on
    // The four bytes at 8 to 11 say where the digest lies. The remainder is at most 727, so the
    // start is between 12 and 739 and the 32 bytes end at 771 at the latest, well inside the
    // block.
    const unsigned int at = (s1[8] + s1[9] + s1[10] + s1[11]) % 728 + 12;
    const std::string block(s1.begin(), s1.end());
    // The digest cannot cover itself, so the signed text is the block with those 32 bytes cut out
    // and the two ends joined.
    EXPECT_EQ(block.substr(at, 32), hmac(keyServer(36), block.substr(0, at) + block.substr(at + 32)));
}

// With a digest hello, S2 is no echo: its last 32 bytes sign the 1504 before them. The signing key
// is itself an HMAC, of the client's digest under the first 68 bytes of the server key, so the
// result depends on reading that digest at the right place for each scheme.
TEST_F(ZVRtmpConnTest, DigestHandshakeSignsWithTheClientDigestAtEitherScheme)
{
    struct Case {
        const char* name;
        unsigned char scheme;
        bool maxBytes;         // the four offset bytes all 255
        unsigned int offset;   // where the client digest is read (0: compute)
    };
    // The offsets in the last two rows are worked out by hand: four bytes of 255 add up to 1020,
    // and 1020 % 728 = 292. Scheme 3 gives 292 + 772 + 4 = 1068, the other gives 292 + 8 + 4 =
    // 304. A sum kept in a single byte would wrap and miss them.
    const Case cases[] = {
        {"scheme 3", 3, false, 0},
        {"other scheme", 124, false, 0},
        {"scheme 3, bytes 255", 3, true, 1068},
        {"other scheme, bytes 255", 124, true, 304},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnHarness one;
        std::string hello = zvrtmp::clientHello(9, c.scheme);
        // Index 0 is the version byte and C1 starts at 1, so the pattern begins at byte 8 of C1
        // and leaves its first eight bytes as clientHello() wrote them. The digest place then
        // holds mere pattern bytes, and the connection is expected to sign with whatever it reads
        // there.
        for (size_t i = 9; i < hello.size(); ++i)
            hello[i] = static_cast<char>(i * 7 + 3);
        // The four offset bytes sit at 772 of C1 for scheme 3 and at 8 otherwise; the area they
        // point into starts right behind them, hence the + 4 below.
        const unsigned int base = c.scheme == 3 ? 772 : 8;
        if (c.maxBytes)
            for (unsigned int i = 0; i < 4; ++i)
                hello[1 + base + i] = '\xFF';
        const std::string c1 = hello.substr(1);
        const unsigned char* u = reinterpret_cast<const unsigned char*>(c1.data());
        // The literal offset wins where the table has one, so those rows do not depend on the
        // formula repeated here.
        const unsigned int at = c.offset ? c.offset : (u[base] + u[base + 1] + u[base + 2] + u[base + 3]) % 728 + base + 4;
        one.feed(hello);
        ASSERT_EQ(3073u, one.handshake.size());
        const std::string s2 = one.handshake.substr(1537);
        // The client digest is hashed first, and only the result signs S2. 1504 is the 1536 bytes
        // of the block less the 32 of the signature.
        const std::string key = hmac(keyServer(68), c1.substr(at, 32));
        EXPECT_EQ(s2.substr(1504), hmac(key, s2.substr(0, 1504)));
        EXPECT_NE(c1, s2);
    }
}

TEST_F(ZVRtmpConnTest, HandshakeAndConnectInOneReadAreAnsweredTogether)
{
    // Three stages arrive in a single read: the hello, the client's second block and a connect.
    // The connection must go on parsing what is left after each stage, because no further read
    // will come to wake it.
    const std::string all = zvrtmp::clientHello(0) + std::string(1536, 'c') +
                            Wire().connect(h.tcUrl("mimeType=video/mp4&torrentId=" + hash.longHex())).take();
    h.feed(all);
    h.settle();
    EXPECT_EQ(3073u, h.handshake.size());
    EXPECT_EQ(1u, h.seen.count("NetConnection.Connect.Success"));
    EXPECT_EQ(rtmpState(ZVRtmpConn::State::Connected), h.state());
}

TEST_F(ZVRtmpConnTest, BadFirstByteAndSlowHandshakesClose)
{
    // The length is that of a complete hello, so the refusal can only come from the first byte and
    // not from waiting for more data.
    h.feed(std::string(1537, '\x06'));
    EXPECT_TRUE(h.handshake.empty());
    EXPECT_EQ(0u, h.state());   // gone

    ZVRtmpConnTiming quick;
    // The limit is 30 ms but the poll below allows ten seconds, so a slow machine delays the test
    // without failing it.
    quick.handshakeMs = 30;
    ConnHarness slow(quick);
    slow.feed(zvrtmp::clientHello(0).substr(0, 100));
    EXPECT_TRUE(zvtest::pollUntil([&] { return slow.state() == 0; }, 10000));
    EXPECT_EQ(0u, slow.serverConns());

    // A handshake and then no connect closes within the connect limit; a
    // player that connected in time stays.
    ZVRtmpConnTiming noConnect;
    noConnect.connectMs = 30;
    ConnHarness connected(noConnect);
    zvrtmp::FakeTorrent t;
    // This harness has a transfer of its own, so the connect must name the hash returned here.
    const ZVTorrentHash named = connected.addTorrent(t);
    connected.feed(zvrtmp::clientHello(0) + std::string(1536, 'c') +
                   Wire().connect(connected.tcUrl("mimeType=video/mp4&torrentId=" + named.longHex())).take());
    connected.settle();
    ASSERT_EQ(rtmpState(ZVRtmpConn::State::Connected), connected.state());
    // Made after `connected` and with the same limit: once this one has been closed for its
    // silence, the other has outlived its own limit too, which is what the last check relies on.
    ConnHarness silent(noConnect);
    silent.feed(zvrtmp::clientHello(0) + std::string(1536, 'c'));
    EXPECT_EQ(3073u, silent.handshake.size());
    EXPECT_TRUE(zvtest::pollUntil([&] { return silent.state() == 0; }, 10000));
    EXPECT_EQ(rtmpState(ZVRtmpConn::State::Connected), connected.state());
}

// ---- recorded sessions of real players ----

TEST_F(ZVRtmpConnTest, FfmpegAndRtmpdumpSessionsGetTheirAnswers)
{
    // One read from the player and the exact lines it must cause; an empty answer means that the
    // server says nothing to it.
    struct Step {
        std::string bytes;
        std::vector<std::string> answer;
    };
    const std::vector<std::string> connected = connectAnswers(" objectEncoding=0");
    const std::vector<std::string> playing = playAnswers();
    const std::string tcUrl = h.tcUrl("mimeType=video/mp4&torrentId=" + hash.longHex());
    boost::shared_ptr<ZVRtmp::ServerBW> ack = boost::make_shared<ZVRtmp::ServerBW>(2, 0, false, 4, 0);
    ack->bandwidth = 2500000;
    // Event 3 tells the server the player's buffer length for a stream: here 3000 ms for stream 1.
    // It must not add a line to the transcript.
    const std::vector<uint32_t> bufferTime = {3, 1, 3000};

    // What ffmpeg 5.1 sends: _checkbw after onBWDone, a window size and
    // getStreamLength with createStream, play with a start of -2000 and its
    // buffer time.
    const std::vector<Step> ffmpeg = {
        {Wire().connect(tcUrl, 1, 0).take(), connected},
        {Wire().invoke(Wire::command("_checkbw", 2)).take(), {}},
        {Wire().raw(ack).invoke(Wire::command("createStream", 3)).take(), {"invoke _result 3 null 1"}},
        {Wire().invoke(Wire::command("getStreamLength", 4, {Wire::s("clip")}), 8, 0).take(), {}},
        {Wire().invoke(Wire::command("play", 5, {Wire::s("clip"), Wire::n(-2000)}), 8, 1)
             .raw(boost::make_shared<ZVRtmp::Ping>(0, false, 10, bufferTime))
             .take(),
         playing},
    };
    // What rtmpdump 2.4 sends: the window size and buffer time right after
    // the connect answer, _checkbw in between, play with -2000 as well.
    const std::vector<Step> rtmpdump = {
        {Wire().connect(tcUrl, 1, 0).take(), connected},
        {Wire().invoke(Wire::command("_checkbw", 2)).take(), {}},
        {Wire().raw(ack).raw(boost::make_shared<ZVRtmp::Ping>(0, false, 10, std::vector<uint32_t>{3, 0, 300})).take(), {}},
        {Wire().invoke(Wire::command("createStream", 3)).take(), {"invoke _result 3 null 1"}},
        {Wire().invoke(Wire::command("play", 4, {Wire::s("clip"), Wire::n(-2000)}), 8, 1)
             .raw(boost::make_shared<ZVRtmp::Ping>(0, false, 10, bufferTime))
             .take(),
         playing},
    };
    const std::vector<std::pair<const char*, const std::vector<Step>*> > sessions = {{"ffmpeg", &ffmpeg},
                                                                                     {"rtmpdump", &rtmpdump}};
    for (const auto& session : sessions) {
        SCOPED_TRACE(session.first);
        ConnHarness one;
        one.access->frames = &frames;
        zvrtmp::FakeTorrent t;
        // The URL in the steps was built from the fixture's hash, so the transfer added here has
        // to get that same hash for the connect to bind.
        one.addTorrent(t);
        one.feed(zvrtmp::clientHello(9, 124) + std::string(1536, 'c'));
        for (size_t i = 0; i < session.second->size(); ++i) {
            SCOPED_TRACE(i);
            // Marks the transcript before each step, so that a late or extra line is reported at
            // the step where it appears.
            const size_t from = one.seen.lines.size();
            one.feed((*session.second)[i].bytes);
            one.settle();
            EXPECT_EQ((*session.second)[i].answer,
                      std::vector<std::string>(one.seen.lines.begin() + from, one.seen.lines.end()));
        }
        // The first frame follows play at once; each write that empties the
        // socket asks for one more.
        EXPECT_EQ(1u, one.seen.media.size());
        one.written();
        one.written();
        EXPECT_EQ(3u, one.seen.media.size());
    }
}

// Byte streams that ffmpeg 5.1 and rtmpdump 2.4 (plain, and digest with
// -w/-x) sent to this server while playing, recorded one read at a time
// (a 4-byte big-endian length before each), replayed read by read.
TEST_F(ZVRtmpConnTest, RecordedSessionsOfRealPlayersGetGoldenAnswers)
{
    // Neither player sends an objectEncoding, so the answer carries none.
    const std::vector<std::string> connected = connectAnswers("");
    const std::vector<std::string> playing = playAnswers();
    const char* const sessions[] = {"ffmpeg-play", "rtmpdump-play", "rtmpdump-digest-play"};
    for (const char* name : sessions) {
        SCOPED_TRACE(name);
        const std::string recorded = ZVRtmpTest_readFile(std::string(ZV_TEST_DATA_DIR "/rtmp/") + name + ".session");
        // The client's part of the handshake alone is 1 + 1536 + 1536 = 3073 bytes; a recording
        // that is no longer than this holds no commands and would prove nothing.
        ASSERT_GT(recorded.size(), 3073u);
        std::vector<std::string> reads;
        for (size_t at = 0; at + 4 <= recorded.size();) {
            // Each byte goes through uint8_t first, since a plain char from 0x80 up may be
            // negative and would set all the higher bits. As an example, the bytes 0, 0, 6, 1 give
            // 6 * 256 + 1 = 1537.
            const size_t n = size_t(uint8_t(recorded[at])) << 24 | size_t(uint8_t(recorded[at + 1])) << 16 |
                             size_t(uint8_t(recorded[at + 2])) << 8 | uint8_t(recorded[at + 3]);
            reads.push_back(recorded.substr(at + 4, n));
            // Steps over the length field and its data to the next length. A tail of fewer than
            // four bytes ends the loop.
            at += 4 + n;
        }
        ConnHarness one;
        one.access->frames = &frames;
        zvrtmp::FakeTorrent t;
        one.addTorrent(t);
        std::vector<uint32_t> states;
        for (size_t i = 0; i < reads.size(); ++i) {
            one.feed(reads[i]);
            one.settle();
            // Keeps the state after every read, because the interesting one, Playing just before
            // the closing command, can no longer be seen at the end.
            states.push_back(one.state());
            for (int w = 0; w < 3; ++w)
                one.written();
        }
        // ffmpeg cuts a message between its header and its body, rtmpdump a
        // connect between its chunks: each resumes where the last read ended.
        EXPECT_EQ(3073u, one.handshake.size());
        // The whole session is compared in one go, so the commands that get no answer are checked
        // as well: any line they caused would break the equality.
        std::vector<std::string> want = connected;
        want.push_back("invoke _result 3 null 1");
        want.insert(want.end(), playing.begin(), playing.end());
        EXPECT_EQ(want, one.seen.lines);
        // Frames went out as the socket drained; the closing deleteStream
        // ends the connection.
        EXPECT_FALSE(one.seen.media.empty());
        // Needed before states.size() - 2 below, which would wrap around to a huge index with
        // fewer than two reads.
        ASSERT_GE(states.size(), 2u);
        EXPECT_EQ(rtmpState(ZVRtmpConn::State::Playing), states[states.size() - 2]);
        EXPECT_EQ(0u, states.back());
    }
}

// ---- states and commands ----

TEST_F(ZVRtmpConnTest, StateAndCommandTable)
{
    // The order matters: the setup below compares with >=, so each later value implies the steps
    // of the ones before it. A new value has to go where its steps belong.
    enum Setup { CONNECT, CONNECTED, STREAM, PLAYING, PAUSED };
    struct Case {
        const char* name;
        Setup from;
        ZVAmf0::DataList command;
        uint32_t to;   // 0: the connection ends
        size_t lines;  // answer lines
    };
    // 9 is the transaction number, which the setup steps reuse; that does no harm, as only the
    // number of answer lines is compared.
    const ZVAmf0::DataList createStream = Wire::command("createStream", 9);
    const ZVAmf0::DataList play = Wire::command("play", 9, {Wire::s("clip")});
    // A command starts with three values: its name, the transaction number and a null. Without
    // arguments this play is therefore one value short of having a clip name.
    const ZVAmf0::DataList play3 = Wire::command("play", 9);
    const ZVAmf0::DataList playNumber = Wire::command("play", 9, {Wire::n(1)});
    const ZVAmf0::DataList pauseOn = Wire::command("pause", 9, {Wire::b(true), Wire::n(0)});
    const ZVAmf0::DataList pauseOff = Wire::command("pause", 9, {Wire::b(false), Wire::n(0)});
    const ZVAmf0::DataList seek = Wire::command("seek", 9, {Wire::n(1000)});
    const ZVAmf0::DataList deleteStream = Wire::command("deleteStream", 9, {Wire::n(1)});
    const ZVAmf0::DataList other = Wire::command("receiveAudio", 9, {Wire::b(true)});
    // The line counts follow from the transcripts: 5 for a play or a seek, 2 for a pause and 3 for
    // an unpause. A seek while paused is answered in full like any other, yet leaves the state at
    // Paused.
    const Case cases[] = {
        {"connect: createStream ends it", CONNECT, createStream, 0, 0},
        {"connect: deleteStream", CONNECT, deleteStream, 0, 0},
        {"connected: play ignored", CONNECTED, play, rtmpState(ZVRtmpConn::State::Connected), 0},
        {"connected: seek ignored", CONNECTED, seek, rtmpState(ZVRtmpConn::State::Connected), 0},
        {"connected: createStream", CONNECTED, createStream, rtmpState(ZVRtmpConn::State::Stream), 1},
        {"stream: createStream again ignored", STREAM, createStream, rtmpState(ZVRtmpConn::State::Stream), 0},
        {"stream: play without a name", STREAM, play3, rtmpState(ZVRtmpConn::State::Stream), 0},
        {"stream: play with a number for a name", STREAM, playNumber, rtmpState(ZVRtmpConn::State::Stream), 0},
        {"stream: pause ignored", STREAM, pauseOn, rtmpState(ZVRtmpConn::State::Stream), 0},
        {"stream: play with four values", STREAM, play, rtmpState(ZVRtmpConn::State::Playing), 5},
        {"playing: pause", PLAYING, pauseOn, rtmpState(ZVRtmpConn::State::Paused), 2},
        {"playing: seek", PLAYING, seek, rtmpState(ZVRtmpConn::State::Playing), 5},
        {"playing: play again", PLAYING, play, rtmpState(ZVRtmpConn::State::Playing), 5},
        {"playing: other command ignored", PLAYING, other, rtmpState(ZVRtmpConn::State::Playing), 0},
        {"playing: deleteStream", PLAYING, deleteStream, 0, 0},
        {"paused: unpause", PAUSED, pauseOff, rtmpState(ZVRtmpConn::State::Playing), 3},
        {"paused: seek", PAUSED, seek, rtmpState(ZVRtmpConn::State::Paused), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnHarness one;
        one.access->frames = &frames;
        zvrtmp::FakeTorrent t;
        const ZVTorrentHash th = one.addTorrent(t);
        one.shakeHands();
        if (c.from != CONNECT)
            one.feed(Wire().connect(one.tcUrl("mimeType=video/mp4&torrentId=" + th.longHex())).take());
        one.settle();
        if (c.from >= STREAM)
            one.feed(Wire().invoke(createStream).take());
        if (c.from >= PLAYING)
            one.feed(Wire().invoke(play).take());
        if (c.from == PAUSED)
            one.feed(Wire().invoke(pauseOn).take());
        // Taken after the setup, so that only the command under test counts.
        const size_t before = one.seen.lines.size();
        one.feed(Wire().invoke(c.command).take());
        EXPECT_EQ(c.to, one.state());
        // Lines are compared only while the connection lives; for a case that ends it, the state
        // check above is the whole test.
        if (c.to) {
            EXPECT_EQ(c.lines, one.seen.lines.size() - before);
        }
    }
}

TEST_F(ZVRtmpConnTest, PauseSeekAndUnpauseSendTheirStatusTexts)
{
    toPlaying();
    const int firstRequests = requests();

    size_t from = linesNow();
    // The fraction shows two paths: the status text prints whole milliseconds, 15000, while the
    // manager must get 15000.75 unchanged. Around the text, event 1 ends stream 1 before events 4
    // and 0 announce it again.
    h.feed(Wire().invoke(Wire::command("seek", 7, {Wire::n(15000.75)})).take());
    EXPECT_EQ(std::vector<std::string>({"ping 1 1", "ping 4 1", "ping 0 1",
                                        "invoke onStatus 1 null { level=status code=NetStream.Seek.Notify "
                                        "details=clip description=Seeking 15000 (stream ID: 1). clientId=1 }",
                                        "invoke onStatus 1 null { level=status code=NetStream.Play.Start "
                                        "details=clip description=Started playing clip. clientId=1 }"}),
              linesFrom(from));
    h.withManager(0, [](zvrtmp::SyntheticManager& m) { EXPECT_EQ(15000.75, m.lastSeek); });

    from = linesNow();
    h.feed(Wire().invoke(Wire::command("pause", 8, {Wire::b(true), Wire::n(15000)})).take());
    EXPECT_EQ(std::vector<std::string>({"ping 1 1", "invoke onStatus 1 null { level=status "
                                                    "code=NetStream.Pause.Notify details=clip description= clientId=1 }"}),
              linesFrom(from));
    // Paused: a drained socket asks for nothing.
    const int pausedRequests = requests();
    // While playing, this call would fetch the next message. The manager's request count must
    // stand still, or media would go on flowing during the pause.
    h.written();
    EXPECT_EQ(pausedRequests, requests());

    from = linesNow();
    h.feed(Wire().invoke(Wire::command("pause", 9, {Wire::b(false), Wire::n(15000)})).take());
    EXPECT_EQ(std::vector<std::string>({"ping 4 1", "ping 0 1",
                                        "invoke onStatus 1 null { level=status code=NetStream.Unpause.Notify "
                                        "details=clip description= clientId=1 }"}),
              linesFrom(from));
    // Unpausing has to do two things: resume the manager once, and ask for a message itself. No
    // write is pending after a pause, so nothing else would restart the flow.
    h.withManager(0, [&](zvrtmp::SyntheticManager& m) {
        EXPECT_EQ(1, m.resumes);
        EXPECT_GT(m.requests, firstRequests);
    });
}

TEST_F(ZVRtmpConnTest, SeekTimesThatAreNoNumberAreRefusedAndHugeOnesClamped)
{
    toPlaying();
    struct Case {
        const char* name;
        double time;
        bool sent;
        double managerGets;
        const char* notify;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // 4294967295 is the largest value of an unsigned 32-bit number, and larger times end there.
    // The negative case comes after the huge ones on purpose worth keeping: the manager's last
    // seek is then 4294967295, so reading 0 proves that a new seek arrived. The space ending each
    // text makes sure that the number stops there.
    const Case cases[] = {
        {"NaN", std::nan(""), false, 0, ""},
        {"infinite", inf, true, 4294967295.0, "Seeking 4294967295 "},
        {"huge", 1e300, true, 4294967295.0, "Seeking 4294967295 "},
        {"negative", -500, true, 0, "Seeking 0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = linesNow();
        h.feed(Wire().invoke(Wire::command("seek", 7, {Wire::n(c.time)})).take());
        EXPECT_EQ(rtmpState(ZVRtmpConn::State::Playing), h.state());
        // A refused seek leaves no trace: no line is added and the stream plays on, which the next
        // case needs since all of them share one connection.
        if (!c.sent) {
            EXPECT_EQ(from, linesNow());
            continue;
        }
        // A seek writes five lines and its notification is the fourth, hence the index from + 3
        // below.
        ASSERT_EQ(from + 5, linesNow());
        EXPECT_NE(std::string::npos, h.seen.lines[from + 3].find(c.notify));
        h.withManager(0, [&](zvrtmp::SyntheticManager& m) { EXPECT_EQ(c.managerGets, m.lastSeek); });
    }
}

TEST_F(ZVRtmpConnTest, AbsentValuesAreIgnoredInEveryCommand)
{
    toPlaying();
    // deleteStream has to stay last, because it ends the connection even with a value absent and
    // the test returns at that point.
    const char* names[] = {"connect", "createStream", "play", "seek", "pause", "deleteStream"};
    for (const char* name : names) {
        for (size_t absent = 1; absent < 5; ++absent) {
            SCOPED_TRACE(std::string(name) + " without value " + std::to_string(absent));
            // This makes five values: the name, the number 3, a null, "clip" and 1. The loop
            // empties the ones at 1 to 4 in turn; the name at 0 stays.
            ZVAmf0::DataList v = Wire::command(name, 3, {Wire::s("clip"), Wire::n(1)});
            v[absent].reset();
            int result = -1;
            h.onConn([&](ZVRtmpConn& c) { result = c.onInvoke(v); });
            // onInvoke returns 1 when the connection is to end and 0 otherwise. The initial -1
            // matches neither, so a callback that did not run fails here.
            EXPECT_EQ(std::string(name) == "deleteStream" ? 1 : 0, result);
            if (result == 1)
                return;
            EXPECT_NE(0u, h.state());
            // The flex path takes the name as a separate argument, so the list handed over starts
            // behind it.
            h.onConn([&](ZVRtmpConn& c) { c.onFlexMessage(name, ZVAmf0::DataList(v.begin() + 1, v.end())); });
        }
    }
}

TEST_F(ZVRtmpConnTest, PingsAndChunkSizes)
{
    toPlaying();
    size_t from = linesNow();
    // Event 6 is a ping request and is answered by event 7 with the same value, 1234. The event 3
    // fed next gets no answer, so one line must remain in all.
    h.feed(Wire().raw(boost::make_shared<ZVRtmp::Ping>(0, false, 6, std::vector<uint32_t>{6, 1234})).take());
    h.feed(Wire().raw(boost::make_shared<ZVRtmp::Ping>(0, false, 6, std::vector<uint32_t>{3, 1234})).take());
    EXPECT_EQ(std::vector<std::string>({"ping 7 1234"}), linesFrom(from));

    // 0x7FFFFFFF is the largest chunk size; a larger one ends the connection.
    boost::shared_ptr<ZVRtmp::ChunkSize> largest = boost::make_shared<ZVRtmp::ChunkSize>(0x7FFFFFFF);
    largest->body.putUint32(0x7FFFFFFF);
    h.feed(Wire().raw(largest).take());
    EXPECT_EQ(rtmpState(ZVRtmpConn::State::Playing), h.state());
    h.feed(Wire().raw(boost::make_shared<ZVRtmp::ChunkSize>(0x80000000u)).take());
    // The oversized value closes the connection, and closing must also take it off the transfer's
    // list of viewers.
    EXPECT_EQ(0u, h.state());
    EXPECT_EQ(0u, h.viewers());
}

TEST_F(ZVRtmpConnTest, FlexCommandsWaitForTheConnectAnswer)
{
    h.shakeHands();
    // Unlike a plain createStream, which ends the connection in this state, flex commands before
    // the connect are dropped without an answer and the connect can still follow.
    h.feed(Wire().flex(Wire::command("play", 0, {Wire::s("clip")})).take());
    h.feed(Wire().flex(Wire::command("pause", 0, {Wire::b(true), Wire::n(0)})).take());
    h.feed(Wire().flex(Wire::command("createStream", 0)).take());
    EXPECT_EQ(rtmpState(ZVRtmpConn::State::Connect), h.state());
    EXPECT_TRUE(h.seen.lines.empty());

    h.feed(Wire().connect(h.tcUrl("mimeType=video/mp4&torrentId=" + hash.longHex())).take());
    h.settle();
    // The answer must repeat the transaction number 4 from the flex message.
    h.feed(Wire().flex(Wire::command("createStream", 4)).take());
    EXPECT_EQ("invoke _result 4 null 1", h.seen.lines.back());
    h.feed(Wire().flex(Wire::command("play", 0, {Wire::s("flexclip")})).take());
    EXPECT_EQ(rtmpState(ZVRtmpConn::State::Playing), h.state());
    EXPECT_EQ(1u, h.seen.count("Started playing flexclip."));
    h.feed(Wire().flex(Wire::command("seek", 0, {Wire::n(2000)})).take());
    // The seek goes first, so the manager's last seek of 2000 shows that the command took effect
    // and that the pause did not overwrite it.
    h.feed(Wire().flex(Wire::command("pause", 0, {Wire::b(true), Wire::n(2000)})).take());
    EXPECT_EQ(rtmpState(ZVRtmpConn::State::Paused), h.state());
    h.withManager(0, [](zvrtmp::SyntheticManager& m) { EXPECT_EQ(2000, m.lastSeek); });
}

// ---- connect and binding ----

TEST_F(ZVRtmpConnTest, ConnectAnswerCarriesObjectEncodingOnlyWhenAsked)
{
    struct Case {
        const char* name;
        double encoding;
        const char* tail;
    };
    // An encoding of -1 makes the connect leave the field out, and the answer must then not
    // mention it either.
    const Case cases[] = {{"none", -1, "description=Connection succeeded. }"},
                          {"AMF3", 3, "description=Connection succeeded. objectEncoding=3 }"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnHarness one;
        one.access->frames = &frames;
        zvrtmp::FakeTorrent t;
        const ZVTorrentHash th = one.addTorrent(t);
        one.connectWith("mimeType=video/x-flv&torrentId=" + th.shortHex(), 5, c.encoding);
        // The result is the fourth line, behind onBWDone, the window size and the ping, so the
        // index 3 below needs all four.
        ASSERT_EQ(4u, one.seen.lines.size());
        EXPECT_EQ("invoke _result 5 null { level=status code=NetConnection.Connect.Success " + std::string(c.tail),
                  one.seen.lines[3]);
    }
}

TEST_F(ZVRtmpConnTest, RefusedConnectsAnswerRejectedAtOnce)
{
    struct Case {
        const char* name;
        std::string query;
    };
    const std::string id = "&torrentId=" + hash.longHex();
    // `id` starts with "&" so that it can follow other parameters; where it comes first, substr(1)
    // takes the "&" off.
    const Case cases[] = {
        {"no mimeType", id.substr(1)},
        {"unknown mimeType", "mimeType=video/avi" + id},
        {"bad torrentId", "mimeType=video/mp4&torrentId=XYZ"},
        {"no transfer named", "mimeType=video/mp4"},
        {"startOffset not a number", "mimeType=video/x-zelvo-live&startOffset=-abc" + id},
        {"key that does not decrypt", "mimeType=video/mp4&key=00112233" + id},
        {"key that is no hex", "mimeType=video/mp4&key=zz" + id},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnHarness one;
        one.access->frames = &frames;
        zvrtmp::FakeTorrent t;
        one.addTorrent(t);
        one.connectWith(c.query);
        // Exactly one line: a refused connect gets none of the onBWDone, window size and ping
        // lines that come before a successful answer.
        ASSERT_EQ(1u, one.seen.lines.size());
        EXPECT_EQ("invoke _error 1 null { level=error code=NetConnection.Connect.Rejected "
                  "description=Connection rejected. }",
                  one.seen.lines[0]);
        EXPECT_TRUE(one.refusing());
        // The refusal must come before a manager is made, so that a refused player leaves nothing
        // behind to clean up.
        EXPECT_TRUE(one.access->managers.empty());
    }
}

TEST_F(ZVRtmpConnTest, StreamKeysMakeADecrypterOnlyForTransfersEncryptedOnDisk)
{
    struct Case {
        const char* name;
        bool encrypted;
        std::string keyHex;   // empty: no key parameter
        ZVResult keyCheck;
        bool binds;
        bool decrypter;
    };
    const std::string good(64, 'a');
    // The key matters only when the transfer is encrypted on disk: a plain one ignores it, and an
    // encrypted one without a key still binds but has no decrypter. "abcd" is refused although the
    // transfer's own check would accept it, so its length is tested separately.
    const Case cases[] = {
        {"plain transfer, key", false, good, ZV_OK, true, false},
        {"encrypted transfer, no key", true, "", ZV_OK, true, false},
        {"encrypted transfer, good key", true, good, ZV_OK, true, true},
        {"encrypted transfer, key refused", true, good, ZV_FAILURE, false, false},
        {"encrypted transfer, short key", true, "abcd", ZV_OK, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnHarness one;
        one.access->frames = &frames;
        zvrtmp::FakeTorrent t;
        t.encryptsOnDisk = c.encrypted;
        t.keyResult = c.keyCheck;
        const ZVTorrentHash th = one.addTorrent(t);
        // The key is scrambled for this transfer's hash, so it has to be made after addTorrent()
        // returned the hash.
        const std::string key = c.keyHex.empty() ? "" : "&key=" + zvtest::scrambledStreamKey(c.keyHex, th);
        one.connectTo(th, key);
        EXPECT_EQ(c.binds ? 1u : 0u, one.seen.count("NetConnection.Connect.Success"));
        EXPECT_EQ(c.binds ? 0u : 1u, one.seen.count("NetConnection.Connect.Rejected"));
        if (c.binds) {
            // One entry is recorded for each manager made, and it is empty when there is no
            // decrypter; the size is therefore 1 even in the cases that expect none.
            ASSERT_EQ(1u, one.access->decrypters.size());
            EXPECT_EQ(c.decrypter, bool(one.access->decrypters[0]));
        } else {
            EXPECT_TRUE(one.access->managers.empty());
        }
    }
}

TEST_F(ZVRtmpConnTest, LiveParametersReachTheLiveManager)
{
    struct Case {
        const char* query;
        bool fromEnd;
        int64_t offset;
        bool noDuration;
    };
    // The sign of startOffset picks the end to count from: -20 becomes 20 back from the live end,
    // 30 counts from the start. Only the value "1" turns noDuration on; "true" does not.
    const Case cases[] = {
        {"&startOffset=-20&noDuration=1", true, 20, true},
        {"&startOffset=30&noDuration=true", false, 30, false},
        {"", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        ConnHarness one;
        one.access->frames = &frames;
        zvrtmp::FakeTorrent t;
        const ZVTorrentHash th = one.addTorrent(t);
        one.connectWith("mimeType=video/x-zelvo-live&torrentId=" + th.longHex() + c.query);
        ASSERT_EQ(1u, one.access->lives.size());
        EXPECT_EQ("video/x-zelvo-live", one.access->mimes[0]);
        EXPECT_EQ(c.fromEnd, one.access->lives[0].fromLiveEnd);
        EXPECT_EQ(c.offset, one.access->lives[0].startOffset);
        EXPECT_EQ(c.noDuration, one.access->lives[0].noDuration);
    }
}

TEST_F(ZVRtmpConnTest, BindingWaitsForTheTransferAndGivesUpAfterItsAttempts)
{
    ZVRtmpConnTiming quick;
    // Giving up takes 31 lookups, so at 2 ms between attempts the cases that never bind wait only
    // some 60 ms.
    quick.assignRetryMs = 2;
    struct Case {
        const char* name;
        int activeAfter;   // lookups before the transfer runs; -1: never
        int64_t lastPlay;  // relative to now, microseconds; 0: no limit
        bool binds;
        int lookups;
    };
    const Case cases[] = {
        {"running at once", 0, 0, true, 1},
        {"running at the fourth attempt", 3, 0, true, 4},
        {"never running", -1, 0, false, 31},
        {"expired a moment ago", 0, -1000000, false, 31},
        {"expires later", 0, 60000000, true, 1},
        {"no limit (negative)", 0, -1, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnHarness one(quick);
        one.access->frames = &frames;
        zvrtmp::FakeTorrent t;
        // The table's value becomes an absolute time in microseconds: -1000000 is one second ago,
        // 60000000 a minute ahead and 0 stays 0. The -1 is a marker and not an offset; it sets -5,
        // to show that a negative absolute time means no limit.
        t.lastPlayTime = c.lastPlay == -1 ? -5 : c.lastPlay ? PR_Now() + c.lastPlay : 0;
        const ZVTorrentHash th = one.addTorrent(t, c.activeAfter == 0);
        if (c.activeAfter > 0) {
            // The registry turns the transfer on once it was asked often enough.
            one.core->schedBlock([] {}, true);
        }
        one.shakeHands();
        one.feed(Wire().connect(one.tcUrl("mimeType=video/mp4&torrentId=" + th.longHex())).take());
        if (c.activeAfter > 0) {
            ASSERT_TRUE(zvtest::pollUntil([&] {
                // The lookups are counted while the connection retries on the core's thread, so
                // the counter is read under the owner's lock.
                boost::mutex::scoped_lock lock(one.owner->mutex);
                return one.owner->lookups >= c.activeAfter;
            }));
            // Registers the transfer as running after the wanted number of failed lookups. More
            // attempts can slip in before this call, so the check at the end of the case asks for
            // at least that many and not for an exact count.
            one.owner->add(th, t.ptr(), true);
        }
        // The prefix matches both Success and Rejected, so the wait ends with either answer and
        // the checks below tell which it was.
        ASSERT_TRUE(zvtest::pollUntil([&] {
            one.settle();
            return one.seen.count("NetConnection.Connect") > 0;
        }, 20000));
        EXPECT_EQ(c.binds ? 1u : 0u, one.seen.count("NetConnection.Connect.Success"));
        boost::mutex::scoped_lock lock(one.owner->mutex);
        if (c.activeAfter > 0)
            EXPECT_GE(one.owner->lookups, c.lookups);
        else
            EXPECT_EQ(c.lookups, one.owner->lookups);
    }
}

TEST_F(ZVRtmpConnTest, PackageUrlRequestsAreAnsweredFromAnotherThread)
{
    h.shakeHands();
    const std::string query = "mimeType=video/mp4&packageUrl=http%3A%2F%2Fexample.org%2Fa.zelvo";
    h.feed(Wire().connect(h.tcUrl(query)).take());
    // The repeated connect must not reach the application as a second request: one request with
    // the id 1 is all that may be there.
    h.feed(Wire().connect(h.tcUrl(query)).take());   // asked again before the answer
    ASSERT_EQ(1u, h.owner->requestCount());
    EXPECT_EQ(1u, h.owner->requests[0].id);
    // The URL went out percent-encoded and must reach the application decoded.
    EXPECT_EQ("http://example.org/a.zelvo", h.owner->requests[0].packageUrl);
    EXPECT_TRUE(h.seen.lines.empty());

    // Unknown ids change nothing; the real answer binds.
    boost::thread app([&] {
        // Only the third of these four answers counts. Ids 0 and 7 belong to no request, and by
        // the last one request 1 is already settled, so its failure must not undo the binding.
        h.server->sendRtmpResponse(0, ZV_OK, hash);
        h.server->sendRtmpResponse(7, ZV_OK, hash);
        h.server->sendRtmpResponse(1, ZV_OK, hash);
        h.server->sendRtmpResponse(1, ZV_FAILURE, hash);   // answered already
    });
    // Joining first makes sure that all four answers were handed over before settle() waits for
    // their effects.
    app.join();
    h.settle();
    EXPECT_EQ(1u, h.seen.count("NetConnection.Connect.Success"));
    EXPECT_EQ(1u, h.viewers());
    // A bound connection moves from the server's list to the transfer's, so one count falls to 0
    // as the other rises to 1.
    EXPECT_EQ(0u, h.serverConns());
}

TEST_F(ZVRtmpConnTest, PackageUrlFailuresAndClosedRequesters)
{
    const std::string query = "mimeType=video/mp4&packageUrl=http://example.org/a.zelvo";
    {
        ConnHarness one;
        one.shakeHands();
        one.feed(Wire().connect(one.tcUrl(query), 3).take());
        // Any failure becomes the ordinary rejection, and it carries the transaction number 3 of
        // the connect it answers.
        one.server->sendRtmpResponse(1, ZV_ERR_TIMEOUT, hash);
        one.settle();
        EXPECT_EQ(std::vector<std::string>({"invoke _error 3 null { level=error "
                                            "code=NetConnection.Connect.Rejected description=Connection rejected. }"}),
                  one.seen.lines);
    }
    {
        // The player goes away while the application still thinks.
        ConnHarness one;
        one.shakeHands();
        one.feed(Wire().connect(one.tcUrl(query)).take());
        one.feed(Wire().invoke(Wire::command("deleteStream", 4)).take());
        EXPECT_EQ(0u, one.state());
        size_t pending = 1;
        // The count is read on the core's thread, and the call waits for it. `pending` starts at 1
        // so that a block that did not run cannot pass as an empty list.
        one.core->schedBlock([&] { pending = one.server->pendingRequestCount(); }, true);
        EXPECT_EQ(0u, pending);
        // The answer comes after its player left. It must find no request and add no viewer.
        one.server->sendRtmpResponse(1, ZV_OK, hash);
        one.settle();
        EXPECT_EQ(0u, one.viewers());
    }
    {
        // Ids count on across connections.
        ConnHarness one;
        for (int i = 0; i < 2; ++i) {
            boost::shared_ptr<ZVTcpSock> s;
            one.core->schedBlock(
                [&] {
                    // The socket is made, filled and pushed in one operation on the core's thread:
                    // the bytes go straight into its read chain, and pushData() delivers them as
                    // if they had just been read.
                    s = boost::make_shared<ZVTcpSock>(*one.core, boost::shared_ptr<ZVTcpSockListener>());
                    one.server->takeSocket(s);
                    s->readChain.put(ZVByteRange(zvrtmp::clientHello(0) + std::string(1536, 'c') +
                                                 Wire().connect(one.tcUrl(query)).take()));
                    s->pushData();
                },
                true);
            // Drops the test's own reference on the core's thread as well, where the socket was
            // created and used.
            one.core->schedBlock([&] { s.reset(); }, true);
        }
        ASSERT_EQ(2u, one.owner->requestCount());
        EXPECT_EQ(2u, one.owner->requests[1].id);
    }
}

TEST_F(ZVRtmpConnTest, TransferThatRefusesTheConnectionLeavesItRefused)
{
    torrent.refuseConn = true;
    h.connectTo(hash);
    EXPECT_EQ(1u, h.seen.count("NetConnection.Connect.Rejected"));
    // The connection stays on the server's list, since it leaves that only when a transfer accepts
    // it.
    EXPECT_EQ(1u, h.serverConns());
}

// ---- playing ----

TEST_F(ZVRtmpConnTest, FramesAreAskedForOnlyWhenTheSocketHasWrittenEverything)
{
    toPlaying();
    const int afterPlay = requests();
    EXPECT_EQ(1, afterPlay);
    // The second number is what is still queued: with 50 bytes left the connection must hold back,
    // so that messages do not pile up for a slow player.
    h.onConn([](ZVRtmpConn& c) { c.onBytesSent(100, 50); });   // bytes still queued
    EXPECT_EQ(afterPlay, requests());
    h.written();
    EXPECT_EQ(afterPlay + 1, requests());
    EXPECT_EQ(2u, h.seen.media.size());
}

TEST_F(ZVRtmpConnTest, TheEndOfTheStreamSendsCompleteAndStop)
{
    toPlaying();
    // Play makes the first request and each write one more. The end shows only when a request
    // finds no frame left, so the loop goes one past the number of frames.
    while (requests() < static_cast<int>(frames.size()) + 1)
        h.written();
    EXPECT_EQ(frames.size(), h.seen.media.size());
    EXPECT_EQ(std::vector<std::string>({"notify onPlayStatus [ level=status code=NetStream.Play.Complete "
                                        "bytes=123456 duration=1 ]",
                                        "ping 1 1",
                                        "invoke onStatus 1 null { level=status code=NetStream.Play.Stop "
                                        "details=clip description=Stopped playing clip. clientId=1 }"}),
              std::vector<std::string>(h.seen.lines.end() - 3, h.seen.lines.end()));
    // Compares every message in order; the index is printed on failure, as the frames themselves
    // would say little.
    for (size_t i = 0; i < frames.size(); ++i)
        ASSERT_TRUE(frames[i] == h.seen.media[i]) << i;
}

TEST_F(ZVRtmpConnTest, ManagerErrorClosesAfterTheManagerReturns)
{
    // Set before toPlaying(), because the manager is made while the connection binds. Play makes
    // one request and the writes below drive the further ones, up to the failing one.
    h.access->managerFailAt = 3;
    toPlaying();
    h.written();
    h.written();
    h.written();
    // The close does not happen inside the manager's own call but in a later operation, so that
    // the manager is not destroyed while it runs; settle() waits for that operation.
    h.settle();
    EXPECT_EQ(0u, h.state());
    EXPECT_EQ(0u, h.viewers());
}

TEST_F(ZVRtmpConnTest, TransferNotificationsReachTheManager)
{
    h.onConn([](ZVRtmpConn& c) {
        // Before binding there is no manager, and these calls must do nothing. Piece 3 is not kept
        // for later either: the count of 2 at the end comes from pieces 4 and 5 alone.
        c.notifyStream(3);   // not bound yet: nothing to tell
        c.gotTracker();
    });
    toPlaying();
    h.onConn([](ZVRtmpConn& c) {
        c.notifyStream(4);
        c.notifyStream(5);
        c.notifyEndPiece(5);   // not live: only logged
    });
    h.withManager(0, [](zvrtmp::SyntheticManager& m) { EXPECT_EQ(2, m.pieces); });
}

} // namespace

}  // namespace ZV_UNIT_ID
