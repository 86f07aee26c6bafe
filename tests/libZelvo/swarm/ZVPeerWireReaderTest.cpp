#include <gtest/gtest.h>

#include "ZVPeerWireReader.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ZVBuf.h"
#include "ZVBufChain.h"
#include "ZVByteRange.h"
#include "ZVPeerWireTestUtil.h"

namespace ZV_UNIT_ID {

using namespace zvtest;

namespace {

struct Fed {
    ZVParseResult outcome;
    uint32_t consumed;
    ZVParseReason why;
};

Fed feed(ZVPeerWireReader& reader, ZVBufChain& chain, WireRecorder& rec)
{
    Fed f;
    f.outcome = reader.read(chain, rec, ZVNetAddr(std::string("127.0.0.1:6881")), &f.consumed);
    f.why = reader.badReason();
    // Only a BAD has a reason.
    EXPECT_EQ(f.outcome == ZV_PARSE_BAD, f.why != ZV_PARSE_REASON_NONE);
    return f;
}

std::string block(unsigned n, unsigned seed)
{
    std::string b(n, '\0');
    for (unsigned i = 0; i < n; ++i)
        b[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return b;
}

// One of every message the reader delivers, with the events they give.
struct Stream {
    std::string bytes;
    std::vector<std::string> events;
    unsigned long long blockBytes;
};

Stream mixedStream()
{
    Stream s;
    s.blockBytes = 0;
    s.bytes = handshakeBytes();
    s.events.push_back("handshake");
    s.events.push_back("pid " + testPeerId());
    auto add = [&s](const std::string& msg, const std::string& ev) {
        s.bytes += msg;
        s.events.push_back(ev);
    };
    add(u32be(0), "keepalive");
    add(wireMsg(ZV_PEER_MSG_BITFIELD, "\xff\x80"), "bitfield FF80");
    add(wireMsg(ZV_PEER_MSG_UNCHOKE), "unchoke");
    add(wireMsg(ZV_PEER_MSG_HAVE, u32be(70000)), "have 70000");
    const std::string d1 = block(16384, 1), d2 = block(1, 2), d3 = block(20000, 3);
    add(wireMsg(ZV_PEER_MSG_PIECE, u32be(3) + u32be(16384) + d1),
        "piece 3 16384 " + WireRecorder::shortHex(d1.data(), 16384) + " counted 16384");
    add(wireMsg(ZV_PEER_MSG_REQUEST, u32be(1) + u32be(2) + u32be(16384)), "request 1 2 16384");
    add(wireMsg(ZV_PEER_MSG_EXTENSION, std::string("\x00", 1) + "d1:md6:ZV_pexi1eee"),
        "extension 0 d1:md6:ZV_pexi1eee");
    add(wireMsg(ZV_PEER_MSG_PIECE, u32be(0xFFFFFFFEu) + u32be(0) + d2),
        "piece 4294967294 0 " + WireRecorder::shortHex(d2.data(), 1) + " counted 1");
    add(wireMsg(ZV_PEER_MSG_CANCEL, u32be(1) + u32be(2) + u32be(16384)), "cancel 1 2 16384");
    add(wireMsg(ZV_PEER_MSG_INTERESTED), "interested");
    add(wireMsg(ZV_PEER_MSG_PIECE, u32be(9) + u32be(0) + d3),
        "piece 9 0 " + WireRecorder::shortHex(d3.data(), 20000) + " counted 20000");
    add(wireMsg(ZV_PEER_MSG_NOT_INTERESTED), "notinterested");
    add(wireMsg(ZV_PEER_MSG_CHOKE), "choke");
    add(wireMsg(ZV_PEER_MSG_METAINFO_REQUEST), "metainforequest");
    add(wireMsg(ZV_PEER_MSG_METAINFO_RESPONSE, "d4:infod3:fooi1eee"), "metainfo d4:infod3:fooi1eee");
    add(wireMsg(ZV_PEER_MSG_PREFERRED_BLOCK_SIZE, u32be(65536)), "blocksize 65536");
    add(wireMsg(ZV_PEER_MSG_SP_TOKEN_RETRY), "sptokenretry");
    add(wireMsg(ZV_PEER_MSG_EXTENSION, std::string("\xfe", 1) + "x"), "extension -2 x");
    s.blockBytes = 16384 + 1 + 20000;
    return s;
}

// Feeds the stream in chunks of the given sizes (cycled), each chunk its own
// buffer in the chain, and checks what every reader must hold on the way.
std::vector<std::string> feedInChunks(const Stream& s, const std::vector<unsigned>& sizes, uint64_t* copied)
{
    ZVPeerWireReader reader;
    WireRecorder rec;
    ZVBufChain chain;
    uint64_t consumed = 0;
    size_t at = 0, k = 0;
    while (at < s.bytes.size()) {
        const size_t n = std::min<size_t>(sizes[k++ % sizes.size()], s.bytes.size() - at);
        chain.put(ZVByteRange(s.bytes.data() + at, static_cast<uint32_t>(n)));
        at += n;
        const Fed f = feed(reader, chain, rec);
        EXPECT_EQ(ZV_PARSE_MORE, f.outcome);
        consumed += f.consumed;
        EXPECT_EQ(at, consumed + chain.size());
        // Block bytes are never counted ahead of what has arrived.
        EXPECT_LE(rec.bodyBytes, s.blockBytes);
    }
    EXPECT_EQ(0u, chain.size());
    EXPECT_EQ(s.bytes.size(), rec.bytesIn);
    EXPECT_EQ(s.blockBytes, rec.bodyBytes);
    EXPECT_EQ(0, rec.closes);
    *copied = reader.bytesCopied();
    return rec.events;
}

} // namespace

// The same events in the same order whether the stream arrives whole, a byte
// at a time or in random chunks; every byte is counted once, and no byte is
// copied more than once.
TEST(ZVPeerWireReaderTest, SameMessagesWhateverTheChunking)
{
    const Stream s = mixedStream();
    uint64_t copied = 0;
    EXPECT_EQ(s.events, feedInChunks(s, {static_cast<unsigned>(s.bytes.size())}, &copied));
    EXPECT_EQ(0u, copied) << "one buffer holds every message: nothing to copy";
    EXPECT_EQ(s.events, feedInChunks(s, {1}, &copied));
    EXPECT_LE(copied, s.bytes.size());
    std::mt19937 rng(18);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        std::vector<unsigned> sizes;
        std::uniform_int_distribution<unsigned> size(1, round < 15 ? 40 : 20000);
        for (int i = 0; i < 64; ++i)
            sizes.push_back(size(rng));
        EXPECT_EQ(s.events, feedInChunks(s, sizes, &copied));
        EXPECT_LE(copied, s.bytes.size());
    }
}

// Several whole messages in one read all go out in that call; a trailing
// partial message stays buffered, and the part of a block that has arrived
// is counted for rates once, never the next message's bytes.
TEST(ZVPeerWireReaderTest, PartialMessagesWaitAndBlocksCountOnce)
{
    ZVPeerWireReader reader;
    reader.setState(ZVPeerWireReader::State::Messages);
    WireRecorder rec;
    ZVBufChain chain;
    const std::string piece = wireMsg(ZV_PEER_MSG_PIECE, u32be(1) + u32be(0) + block(100, 7));
    const std::string have = wireMsg(ZV_PEER_MSG_HAVE, u32be(5));
    chain.put(ZVByteRange(wireMsg(ZV_PEER_MSG_CHOKE) + have + piece.substr(0, 60)));
    Fed f = feed(reader, chain, rec);
    EXPECT_EQ(ZV_PARSE_MORE, f.outcome);
    EXPECT_EQ(std::vector<std::string>({"choke", "have 5"}), rec.events);
    EXPECT_EQ(5u + 9u, f.consumed);
    EXPECT_EQ(60u, chain.size());
    EXPECT_EQ(60u - 4 - 9, rec.bodyBytes);

    // The rest of the block arrives together with most of the next message.
    chain.put(ZVByteRange(piece.substr(60) + have.substr(0, 8)));
    f = feed(reader, chain, rec);
    EXPECT_EQ(piece.size() - 0, f.consumed);
    ASSERT_EQ(3u, rec.events.size());
    EXPECT_EQ("piece 1 0 " + WireRecorder::shortHex(block(100, 7).data(), 100) + " counted 100", rec.events[2]);
    EXPECT_EQ(100u, rec.bodyBytes);
    EXPECT_EQ(8u, chain.size());
}

// A block with a place reaches onPiece there: the bytes the queue holds in
// the place stay, those that came before it was set (or in any other buffer)
// are moved to it. A place set for another message, or one too small for the
// block, is not used.
TEST(ZVPeerWireReaderTest, PlacedBlocksReachTheirHandlerInThePlace)
{
    const std::string data = block(3000, 9);
    const std::string msg = wireMsg(ZV_PEER_MSG_PIECE, u32be(4) + u32be(1000) + data);
    struct Case {
        const char* name;
        uint32_t placeSize;
        bool otherMessage;
        bool used;
    } cases[] = {
        {"place for this block", 8000, false, true},
        {"place for a message gone", 8000, true, false},
        {"place too small", 3999, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZVPeerWireReader reader;
        reader.setState(ZVPeerWireReader::State::Messages);
        WireRecorder rec;
        ZVBufChain chain;
        chain.put(ZVByteRange(msg.substr(0, 13 + 200)));
        uint32_t piece = 0, begin = 0, length = 0, queued = 0;
        ASSERT_TRUE(reader.partialBlock(chain, &piece, &begin, &length, &queued));
        EXPECT_EQ(4u, piece);
        EXPECT_EQ(1000u, begin);
        EXPECT_EQ(3000u, length);
        EXPECT_EQ(200u, queued);
        boost::shared_ptr<ZVBuf> place(new ZVBuf(c.placeSize, ZVBuf::SET_LENGTH));
        reader.setBlockPlace(place, 1000, chain.consumed() + (c.otherMessage ? 1 : 0));
        // The channel reads the rest into the place (one too small it
        // would not take).
        boost::shared_ptr<ZVBuf> landing = c.placeSize >= 4000 ? place : boost::shared_ptr<ZVBuf>(new ZVBuf(4000, ZVBuf::SET_LENGTH));
        std::memcpy(landing->data + 1000 + 200, data.data() + 200, 2800);
        chain.add(landing, 1000 + 200, 2800);
        chain.put(ZVByteRange(wireMsg(ZV_PEER_MSG_HAVE, u32be(2))));
        const Fed f = feed(reader, chain, rec);
        ASSERT_EQ(ZV_PARSE_MORE, f.outcome);
        EXPECT_EQ(std::vector<std::string>(
                      {"piece 4 1000 " + WireRecorder::shortHex(data.data(), 3000) + " counted 3000", "have 2"}),
                  rec.events);
        if (c.used) {
            EXPECT_TRUE(std::string(place->data + 1000, 3000) == data);
        }
        // Unused, the message spans two buffers and is copied whole.
        EXPECT_EQ(c.used ? 200u : msg.size(), reader.bytesCopied());
        EXPECT_EQ(0u, chain.size());
        EXPECT_FALSE(reader.partialBlock(chain, &piece, &begin, &length, &queued));
    }
}

// A handshake that arrives a byte at a time is read only once P + 29 bytes
// are there; nothing is consumed before. The peer id follows on its own.
TEST(ZVPeerWireReaderTest, HandshakeWaitsForItsWholeHead)
{
    const std::string reserved("\x01\0\0\0\0\x10\0\x05", 8);
    const std::string hs = handshakeBytes(ZV_PROTOCOL_ZELVO, reserved);
    const size_t head = 1 + 14 + 28;
    ZVPeerWireReader reader;
    WireRecorder rec;
    ZVBufChain chain;
    for (size_t i = 0; i < hs.size(); ++i) {
        chain.put(ZVByteRange(hs.data() + i, 1));
        const Fed f = feed(reader, chain, rec);
        ASSERT_EQ(ZV_PARSE_MORE, f.outcome);
        if (i + 1 < head) {
            EXPECT_EQ(0u, f.consumed);
            EXPECT_TRUE(rec.events.empty());
        } else if (i + 1 == head) {
            EXPECT_EQ(head, f.consumed);
            EXPECT_EQ(std::vector<std::string>({"handshake"}), rec.events);
            EXPECT_EQ(head, rec.bytesIn);
        } else if (i + 1 < hs.size()) {
            EXPECT_EQ(0u, f.consumed);
        }
    }
    EXPECT_EQ(std::vector<std::string>({"handshake", "pid " + testPeerId()}), rec.events);
    EXPECT_EQ(ZV_PROTOCOL_ZELVO, rec.protocol);
    EXPECT_EQ(reserved, rec.reserved);
    EXPECT_EQ(testHash(), rec.hash);
    EXPECT_EQ("127.0.0.1:6881", rec.peer);
    EXPECT_EQ(ZVPeerWireReader::State::Messages, reader.state());
    EXPECT_EQ(hs.size(), rec.bytesIn);
}

// A handshake is refused on the first byte that no handshake of ours can
// have there: a protocol-string length of 0, 22 (a TLS record), below 4 or
// above 19 ("BitTorrent protocol"), or protocol bytes that start neither of
// our strings, as the random key of an encrypted dial does. Fed a byte at a
// time, each case waits up to its last byte and is then refused (or still
// waits), before any listener call and without consuming a byte.
TEST(ZVPeerWireReaderTest, RefusesWhatCannotBeginAHandshakeAtOnce)
{
    struct Case {
        std::string bytes;
        bool refused;
    };
    const Case cases[] = {
        {std::string(1, '\0'), true},
        {"\x16", true},
        {"\x33", true},
        {"\xff", true},
        {"\x32", true},   // 50: once waited for 79 bytes
        {"\x14", true},   // 20: longer than either string
        {"\x03", true},   // shorter than 4
        {"\x13", false},
        {"\x13" "BitTorrent protocol", false},
        {"\x13" "BitTorrent protocoX", true},
        {"\x13" "Z", true},   // ours is 14 bytes: it cannot start a 19-byte string
        {"\x0e" "Zelvo protocol", false},
        {"\x0e" "Zelvo protocoL", true},
        {"\x0f" "Z", true},
        {"\x04" "BitT", false},
        {"\x04" "Bitt", true},
        {"\x05" "Zelvo", false},
        {"\x0c\x9a", true},   // the first bytes of a Diffie-Hellman key
        {"\x13" "G", true},
    };
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE("case " + std::to_string(k));
        ZVPeerWireReader reader;
        WireRecorder rec;
        ZVBufChain chain;
        for (size_t i = 0; i < c.bytes.size(); ++i) {
            chain.put(ZVByteRange(c.bytes.data() + i, 1));
            const Fed f = feed(reader, chain, rec);
            const bool last = i + 1 == c.bytes.size();
            EXPECT_EQ(last && c.refused ? ZV_PARSE_BAD : ZV_PARSE_MORE, f.outcome) << "byte " << i;
            EXPECT_EQ(last && c.refused ? ZV_PARSE_REASON_SYNTAX : ZV_PARSE_REASON_NONE, f.why) << "byte " << i;
            EXPECT_EQ(0u, f.consumed);
        }
        EXPECT_EQ(c.bytes.size(), chain.size());
        EXPECT_TRUE(rec.events.empty());
        EXPECT_EQ(ZVPeerWireReader::State::HandshakeHead, reader.state());
    }
}

// The listener's verdicts on the handshake: a refused partial handshake or
// peer id fails with its bytes still buffered; a hand-over the owner refuses
// stops reading with the handshake kept; a hand-over taken goes on.
TEST(ZVPeerWireReaderTest, HandshakeVerdictsOfTheListener)
{
    const std::string hs = handshakeBytes() + wireMsg(ZV_PEER_MSG_INTERESTED);
    struct Case {
        const char* name;
        std::string refuse;
        bool handOver;
        ZVResult handoverResult;
        ZVParseResult want;
        ZVParseReason why;
        uint32_t consumed;
        std::vector<std::string> events;
    };
    ZVNetCore* someCore = reinterpret_cast<ZVNetCore*>(&someCore);
    const Case cases[] = {
        {"handshake refused", "handshake", false, ZV_FAILURE, ZV_PARSE_BAD, ZV_PARSE_REASON_REFUSED, 0, {"handshake"}},
        {"peer id refused", "pid", false, ZV_FAILURE, ZV_PARSE_BAD, ZV_PARSE_REASON_REFUSED, 48,
         {"handshake", "pid " + testPeerId()}},
        // Handed over: done, with the head left for the taker.
        {"hand-over refused", "", true, ZV_OK, ZV_PARSE_DONE, ZV_PARSE_REASON_NONE, 0, {"handshake", "handover"}},
        {"hand-over taken", "", true, ZV_FAILURE, ZV_PARSE_MORE, ZV_PARSE_REASON_NONE, static_cast<uint32_t>(hs.size()),
         {"handshake", "handover", "pid " + testPeerId(), "interested"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZVPeerWireReader reader;
        WireRecorder rec;
        rec.refuse = c.refuse;
        rec.handOverTo = c.handOver ? someCore : nullptr;
        rec.handoverResult = c.handoverResult;
        ZVBufChain chain;
        chain.put(ZVByteRange(hs));
        const Fed f = feed(reader, chain, rec);
        EXPECT_EQ(c.want, f.outcome);
        EXPECT_EQ(c.why, f.why);
        EXPECT_EQ(c.consumed, f.consumed);
        EXPECT_EQ(hs.size() - c.consumed, chain.size());
        EXPECT_EQ(c.events, rec.events);
        if (c.want != ZV_PARSE_MORE) {
            EXPECT_EQ(0u, rec.bytesIn) << "a failed read reports no handshake bytes";
        }
    }
}

// Each id's length rule at its edges. A payload-less id with a payload, id
// 103 and unknown ids are invalid messages; a broken length rule of a known
// id fails without onInvalidMsg. Whatever fails stays in the chain.
TEST(ZVPeerWireReaderTest, LengthRulesAtTheirEdges)
{
    struct Case {
        int id;
        unsigned payload;
        const char* want;   // the event, "invalid" (then failure) or "" (failure, no event)
    };
    const Case cases[] = {
        {ZV_PEER_MSG_HAVE, 4, "have"},       {ZV_PEER_MSG_HAVE, 3, ""},          {ZV_PEER_MSG_HAVE, 5, ""},
        {ZV_PEER_MSG_HAVE, 0, "invalid"},    {ZV_PEER_MSG_INTERESTED, 0, "interested"},
        {ZV_PEER_MSG_INTERESTED, 1, "invalid"}, {ZV_PEER_MSG_CHOKE, 4, "invalid"},
        {ZV_PEER_MSG_REQUEST, 12, "request"}, {ZV_PEER_MSG_REQUEST, 11, ""},    {ZV_PEER_MSG_REQUEST, 13, ""},
        {ZV_PEER_MSG_CANCEL, 12, "cancel"},   {ZV_PEER_MSG_CANCEL, 11, ""},     {ZV_PEER_MSG_CANCEL, 13, ""},
        {ZV_PEER_MSG_PIECE, 8, ""},           {ZV_PEER_MSG_PIECE, 9, "piece"},  {ZV_PEER_MSG_PIECE, 0, "invalid"},
        {ZV_PEER_MSG_BITFIELD, 0, "invalid"}, {ZV_PEER_MSG_BITFIELD, 1, "bitfield"},
        {ZV_PEER_MSG_EXTENSION, 0, "invalid"}, {ZV_PEER_MSG_EXTENSION, 1, "extension"},
        {ZV_PEER_MSG_METAINFO_RESPONSE, 0, "invalid"}, {ZV_PEER_MSG_METAINFO_RESPONSE, 1, "metainfo"},
        {ZV_PEER_MSG_METAINFO_REQUEST, 0, "metainforequest"}, {ZV_PEER_MSG_METAINFO_REQUEST, 1, "invalid"},
        {ZV_PEER_MSG_PREFERRED_BLOCK_SIZE, 4, "blocksize"}, {ZV_PEER_MSG_PREFERRED_BLOCK_SIZE, 3, ""},
        {ZV_PEER_MSG_PREFERRED_BLOCK_SIZE, 5, ""}, {ZV_PEER_MSG_SP_TOKEN_RETRY, 0, "sptokenretry"},
        {ZV_PEER_MSG_SP_TOKEN_RETRY, 1, "invalid"}, {ZV_PEER_MSG_SP_TOKEN, 8, "invalid"},
        {ZV_PEER_MSG_SP_TOKEN, 0, "invalid"},  {9, 0, "invalid"},  {19, 2, "invalid"},  {200, 0, "invalid"},
        {200, 4, "invalid"},
    };
    const std::string after = wireMsg(ZV_PEER_MSG_UNCHOKE);
    for (const Case& c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.id) + " payload " + std::to_string(c.payload));
        ZVPeerWireReader reader;
        reader.setState(ZVPeerWireReader::State::Messages);
        WireRecorder rec;
        ZVBufChain chain;
        const std::string msg = wireMsg(c.id, std::string(c.payload, '\x01'));
        chain.put(ZVByteRange(msg + after));
        const Fed f = feed(reader, chain, rec);
        const std::string want = c.want;
        if (!want.empty() && want != "invalid") {
            EXPECT_EQ(ZV_PARSE_MORE, f.outcome);
            ASSERT_EQ(2u, rec.events.size());
            EXPECT_EQ(want, rec.events[0].substr(0, want.size()));
            EXPECT_EQ("unchoke", rec.events[1]);
            EXPECT_EQ(0u, chain.size());
        } else {
            EXPECT_EQ(ZV_PARSE_BAD, f.outcome);
            // A known id at a wrong length breaks the grammar; an id not
            // taken at that length is one we do not speak.
            EXPECT_EQ(want.empty() ? ZV_PARSE_REASON_SYNTAX : ZV_PARSE_REASON_UNSUPPORTED, f.why);
            EXPECT_EQ(want.empty() ? std::vector<std::string>() : std::vector<std::string>({"invalid"}), rec.events);
            EXPECT_EQ(0u, f.consumed);
            EXPECT_EQ(msg.size() + after.size(), chain.size());
        }
    }
}

// A keep-alive always succeeds, whatever the listener answers; any other
// refusal fails the read with the refused message and what follows still
// buffered.
TEST(ZVPeerWireReaderTest, ListenerRefusalStopsAtThatMessage)
{
    ZVPeerWireReader reader;
    reader.setState(ZVPeerWireReader::State::Messages);
    WireRecorder rec;
    rec.refuse = "keepalive";
    ZVBufChain chain;
    const std::string have = wireMsg(ZV_PEER_MSG_HAVE, u32be(2));
    chain.put(ZVByteRange(u32be(0) + wireMsg(ZV_PEER_MSG_CHOKE) + have + wireMsg(ZV_PEER_MSG_UNCHOKE)));
    Fed f = feed(reader, chain, rec);
    EXPECT_EQ(ZV_PARSE_MORE, f.outcome);
    EXPECT_EQ(4u + 5 + 9 + 5, f.consumed);

    rec.events.clear();
    rec.refuse = "have";
    chain.put(ZVByteRange(wireMsg(ZV_PEER_MSG_CHOKE) + have + wireMsg(ZV_PEER_MSG_UNCHOKE)));
    f = feed(reader, chain, rec);
    EXPECT_EQ(ZV_PARSE_BAD, f.outcome);
    EXPECT_EQ(ZV_PARSE_REASON_REFUSED, f.why);
    EXPECT_EQ(5u, f.consumed);
    EXPECT_EQ(std::vector<std::string>({"choke", "have 2"}), rec.events);
    EXPECT_EQ(have.size() + 5, chain.size());

    // Bad stays bad: nothing behind the broken message is read.
    rec.refuse.clear();
    f = feed(reader, chain, rec);
    EXPECT_EQ(ZV_PARSE_BAD, f.outcome);
    EXPECT_EQ(ZV_PARSE_REASON_REFUSED, f.why);
    EXPECT_EQ(0u, f.consumed);
    EXPECT_EQ(2u, rec.events.size());
}

// The size limit: a length field of 2,047,996 (a 2,048,000-byte message) is
// read; 2,047,997 and 0xFFFFFFFF fail as soon as the length is there, with
// or without the id byte, and never wait for the body.
TEST(ZVPeerWireReaderTest, SizeLimitWithoutOverflow)
{
    {
        ZVPeerWireReader reader;
        reader.setState(ZVPeerWireReader::State::Messages);
        WireRecorder rec;
        ZVBufChain chain;
        chain.put(ZVByteRange(wireMsg(ZV_PEER_MSG_BITFIELD, std::string(2047995, '\x7f'))));
        const Fed f = feed(reader, chain, rec);
        EXPECT_EQ(ZV_PARSE_MORE, f.outcome);
        EXPECT_EQ(2048000u, f.consumed);
        ASSERT_EQ(1u, rec.events.size());
        EXPECT_EQ(std::string("bitfield ") + "7F7F", rec.events[0].substr(0, 13));
    }
    for (uint32_t length : {2047997u, 0xFFFFFFFFu, 0xFFFFFFFDu}) {
        for (bool withId : {true, false}) {
            SCOPED_TRACE(std::to_string(length) + (withId ? " with id" : " no id"));
            ZVPeerWireReader reader;
            reader.setState(ZVPeerWireReader::State::Messages);
            WireRecorder rec;
            ZVBufChain chain;
            chain.put(ZVByteRange(u32be(length) + (withId ? std::string(1, ZV_PEER_MSG_PIECE) : std::string())));
            const Fed f = feed(reader, chain, rec);
            EXPECT_EQ(ZV_PARSE_BAD, f.outcome);
            EXPECT_EQ(ZV_PARSE_REASON_TOO_LARGE, f.why);
            EXPECT_EQ(0u, f.consumed);
            EXPECT_TRUE(rec.events.empty());
            EXPECT_EQ(0u, rec.bodyBytes);
        }
    }
}

// Once the owner sets the discard flag (from inside a handler, as a
// connection that schedules its deletion does) nothing more is parsed and
// every byte is consumed unread.
TEST(ZVPeerWireReaderTest, DiscardIgnoresEverythingAfter)
{
    struct Discarding : WireRecorder {
        ZVResult onChoke() override
        {
            reader->setDiscard(true);
            return WireRecorder::onChoke();
        }
        ZVPeerWireReader* reader;
    };
    ZVPeerWireReader reader;
    reader.setState(ZVPeerWireReader::State::Messages);
    Discarding rec;
    rec.reader = &reader;
    ZVBufChain chain;
    chain.put(ZVByteRange(wireMsg(ZV_PEER_MSG_CHOKE) + wireMsg(ZV_PEER_MSG_UNCHOKE) + "\xff\xff"));
    Fed f = feed(reader, chain, rec);
    EXPECT_EQ(ZV_PARSE_MORE, f.outcome);
    EXPECT_EQ(0u, chain.size());
    chain.put(ZVByteRange(std::string("\xff\xff\xff\xff\x07")));
    f = feed(reader, chain, rec);
    EXPECT_EQ(ZV_PARSE_MORE, f.outcome);
    EXPECT_EQ(5u, f.consumed);
    EXPECT_EQ(std::vector<std::string>({"choke"}), rec.events);
}

}  // namespace ZV_UNIT_ID
