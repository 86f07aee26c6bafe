/*
 * Feeds raw reply bytes to the two ZVTrackerResponse factories and compares the outcome with an
 * expected line of text. The udp and http helpers pass the bytes to their factory and turn the
 * result into that line with summary(), where "null" stands for a refused reply, "ok" for a
 * success and "fail" for a tracker's refusal. The tests are tables of such cases, grouped by
 * transport. The cap on failure text is checked on the object itself, since only its length
 * matters there.
 */
#include "ZVTrackerResponse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ZVBencodeWriter.h"
#include "ZVByteRange.h"
#include "ZVTrackerTestSupport.h"

namespace ZV_UNIT_ID {

using zvtest::bd;
using zvtest::bi;
using zvtest::bl;
using zvtest::bs;
using namespace zvtrackertest;

namespace {

struct ReplyCase {
    const char* name;
    // A std::string, because replies contain zero bytes. Literals with such bytes must be given
    // their length, or they end at the first zero.
    std::string bytes;
    std::string want;   // summary() of the result
};

// The length comes from the string's size, so zero bytes inside a datagram count.
std::string udp(const std::string& bytes)
{
    return summary(ZVTrackerResponse::createFromUdp(bytes.data(), static_cast<unsigned>(bytes.size())));
}

std::string http(const std::string& body)
{
    return summary(ZVTrackerResponse::createFromTcp(ZVByteRange(body)));
}

// A version 1 head without its tuple count: 4 bytes of magic, 1 of version and five 32-bit fields,
// 25 bytes together. It reads back as seq=7 int=1800 dl=5 s=3 l=4; tot=7 is the sum 3 + 4 and
// matches seq only by chance. Users append be32(count) and then the tuples.
const std::string V1_HEAD = udprHead(1, 7, 1800, 5, 3, 4);

} // namespace

// The shortest version 1 reply is the 25-byte head plus a 4-byte count, 29 bytes; the case cut to
// 24 + 4 = 28 is refused. A UDPE reply needs 13 bytes, so 12 is too short.
TEST(ZVTrackerResponseTest, UdpRefusesWhatIsNotAReply)
{
    // The cases on magic and version are long enough otherwise, so the length does not explain
    // their refusal: the version 3 one has 25 + 4 + 40 = 69 bytes, and the version 0 one differs
    // from a valid 29-byte reply in its fifth byte alone. The magic is compared with regard to
    // case.
    const ReplyCase cases[] = {
        {"empty", "", "null"},
        {"magic only", "UDPR", "null"},
        {"v1 of 28 bytes", V1_HEAD.substr(0, 24) + be32(0), "null"},
        {"v2 of 40 bytes", udprHead(2, 1, 1, 0, 0, 0).substr(0, 40), "null"},
        {"v2 one byte short", (udprHead(2, 1, 1, 0, 0, 0) + be32(0)).substr(0, 57), "null"},
        {"UDPR version 3", udprHead(3, 1, 1, 0, 0, 0) + be32(0) + std::string(40, '\0'), "null"},
        {"UDPR version 0", std::string("UDPR") + '\0' + V1_HEAD.substr(5) + be32(0), "null"},
        {"UDPE version 2", std::string("UDPE\x02", 5) + be32(1) + be32(1) + be16(0), "null"},
        {"UDPE of 12 bytes", std::string("UDPE\x01", 5) + be32(1) + std::string(3, '\0'), "null"},
        {"other magic", "UDPA" + V1_HEAD.substr(4) + be32(0), "null"},
        {"lower-case magic", "udpr" + V1_HEAD.substr(4) + be32(0), "null"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, udp(c.bytes));
    }
}

// The total is seeds plus leeches, wrapped to 32 bits: 0x7FFFFFFF twice gives 0xFFFFFFFE, read as
// -2, and -2147483648 plus -1 gives 2147483647. The test writes the lowest value as -2147483647 -
// 1 because 2147483648 does not fit an int.
TEST(ZVTrackerResponseTest, UdpSuccessRepliesWithEveryTupleType)
{
    // Values at the edges show how each field is read. 0xFFFFFFFE stays unsigned as seq
    // 4294967294, 0x8000000000000001 is signed and becomes -9223372036854775807, 0xFFFFFFFF
    // becomes -1, and of 0x0000000500000009 only the low half, 9, is kept. The head is 25 + 29 =
    // 54 bytes, so the tuple count brings it to 58.
    const std::string v2Head = udprHead(2, 0xFFFFFFFEu, 60, -1, 1, 0) + be64(0x8000000000000001ull) +
                               be64(1700000000123ull) + be32(0xFFFFFFFFu) + be64(0x0000000500000009ull) + "\x01";
    // Tuple types 0, 1, 3 and 5 fill the tcp, udp, stunt and stun2 lists in that order. In the
    // timed tuples 0xFFFF comes out as 0 while 300 stays 300, and a last byte of 2 comes out as 0
    // while 1 stays 1.
    const ReplyCase cases[] = {
        {"v1 of 29 bytes, no tuples", V1_HEAD + be32(0), "ok seq=7 int=1800 dl=5 tot=7 s=3 l=4 tcp=[] udp=[] stunt=[] stun2=[]"},
        {"v1 with every tuple type",
         V1_HEAD + be32(4) + tcpTuple(0, "1.2.3.4", 80) + tcpTuple(1, "5.6.7.8", 9000) +
             timedTuple(3, "9.9.9.9", 443, 0xFFFF, 2) + timedTuple(5, "10.0.0.1", 1, 300, 1),
         "ok seq=7 int=1800 dl=5 tot=7 s=3 l=4 tcp=[1.2.3.4:80] udp=[5.6.7.8:9000] stunt=[9.9.9.9:443/0/0] "
         "stun2=[10.0.0.1:1/300/1]"},
        {"v2 keeps the low 32 bits of the highest piece",
         v2Head + be32(1) + tcpTuple(0, "127.0.0.1", 6881),
         "ok seq=4294967294 int=60 dl=-1 tot=1 s=1 l=0 live=-9223372036854775807/1700000000123/-1/9/1 "
         "tcp=[127.0.0.1:6881] udp=[] stunt=[] stun2=[]"},
        {"counts whose sum leaves 32 bits", udprHead(1, 7, 1800, 5, 0x7FFFFFFF, 0x7FFFFFFF) + be32(0),
         "ok seq=7 int=1800 dl=5 tot=-2 s=2147483647 l=2147483647 tcp=[] udp=[] stunt=[] stun2=[]"},
        {"negative counts whose sum leaves 32 bits", udprHead(1, 7, 1800, 5, -2147483647 - 1, -1) + be32(0),
         "ok seq=7 int=1800 dl=5 tot=2147483647 s=-2147483648 l=-1 tcp=[] udp=[] stunt=[] stun2=[]"},
        {"v2 with 57 + 1 bytes, no tuples", v2Head + be32(0),
         "ok seq=4294967294 int=60 dl=-1 tot=1 s=1 l=0 live=-9223372036854775807/1700000000123/-1/9/1 "
         "tcp=[] udp=[] stunt=[] stun2=[]"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, udp(c.bytes));
    }
}

// A tuple starts with a length byte that counts what follows it, type included: "\x07\x02" plus
// six bytes is length 7 and takes 8 bytes. An unknown type, or a length that does not suit the
// type, is stepped over by that length. A zero length takes just its own byte.
TEST(ZVTrackerResponseTest, UdpTupleWalkSurvivesBadTuplesAndCounts)
{
    const std::string a = tcpTuple(0, "1.1.1.1", 1), b = tcpTuple(0, "2.2.2.2", 2);
    const std::string tail = " udp=[] stunt=[] stun2=[]";
    // Ends at the tcp list, since that list is what the cases vary; the other lists must stay
    // empty throughout.
    const std::string head = "ok seq=7 int=1800 dl=5 tot=7 s=3 l=4 tcp=";
    // The walk stops at the count or at the end of the datagram, whichever comes first, so a count
    // of 0xFFFFFFFF with one tuple present yields one peer. A last tuple cut to five bytes is
    // dropped, and the peers read before it are kept.
    const ReplyCase cases[] = {
        {"count above the tuples present", V1_HEAD + be32(5) + a + b, head + "[1.1.1.1:1,2.2.2.2:2]" + tail},
        {"count below the tuples present", V1_HEAD + be32(1) + a + b, head + "[1.1.1.1:1]" + tail},
        {"huge count", V1_HEAD + be32(0xFFFFFFFFu) + a, head + "[1.1.1.1:1]" + tail},
        {"type 0 of length 10 skipped, next read",
         V1_HEAD + be32(2) + std::string("\x0a\x00", 2) + std::string(9, '\x07') + b, head + "[2.2.2.2:2]" + tail},
        {"type 3 of length 7 skipped", V1_HEAD + be32(2) + std::string("\x07\x03", 2) + std::string(6, '\x07') + b,
         head + "[2.2.2.2:2]" + tail},
        {"unknown type skipped", V1_HEAD + be32(2) + std::string("\x07\x02", 2) + std::string(6, '\x07') + b,
         head + "[2.2.2.2:2]" + tail},
        {"empty tuple skipped", V1_HEAD + be32(2) + std::string(1, '\0') + b, head + "[2.2.2.2:2]" + tail},
        {"tuple that overruns the datagram", V1_HEAD + be32(2) + a + b.substr(0, 5), head + "[1.1.1.1:1]" + tail},
        {"unspecified address and port 0 skipped",
         V1_HEAD + be32(4) + tcpTuple(0, "0.0.0.0", 80) + tcpTuple(1, "3.3.3.3", 0) +
             timedTuple(5, "0.0.0.0", 9, 1, 1) + b,
         head + "[2.2.2.2:2]" + tail},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, udp(c.bytes));
    }
}

TEST(ZVTrackerResponseTest, UdpErrorReplies)
{
    // Exactly the 13-byte minimum: 4 + 1 + 4 + 4. The code is signed, so 0xFFFFFFFD reads as -3.
    const std::string head = std::string("UDPE\x01", 5) + be32(9) + be32(0xFFFFFFFDu);
    // The text follows a 16-bit length and is cut to the bytes present: length 10 with one byte
    // left gives 'A'. Bytes beyond the stated length are ignored, so length 4 over "gonemore"
    // gives 'gone'. With no room for the length, or a length of 0, there is no text at all.
    // Control bytes, 0x7F among them, are removed, but the printable "[7" after an escape byte
    // stays.
    const ReplyCase cases[] = {
        {"13 bytes: no text", head, "fail seq=9 code=-3 text=none"},
        {"14 bytes: no room for the length", head + "x", "fail seq=9 code=-3 text=none"},
        {"16 bytes, length 10: one byte", head + be16(10) + "A", "fail seq=9 code=-3 text='A'"},
        {"length 0", head + be16(0) + "ignored", "fail seq=9 code=-3 text=none"},
        {"text shorter than the datagram", head + be16(4) + "gonemore", "fail seq=9 code=-3 text='gone'"},
        {"control bytes removed", head + be16(9) + std::string("a\r\nb\x1b[7\x7f", 8) + "c",
         "fail seq=9 code=-3 text='ab[7c'"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, udp(c.bytes));
    }
    // The largest datagram the socket takes still yields only the capped text.
    const std::string big = head + be16(1585) + std::string(1585, 'x');
    // 13 bytes of head, 2 of length and 1585 of text make a datagram of 1600 bytes.
    const boost::shared_ptr<ZVTrackerResponse> r =
        ZVTrackerResponse::createFromUdp(big.data(), static_cast<unsigned>(big.size()));
    ASSERT_TRUE(r && r->failureReason);
    EXPECT_EQ(ZVTrackerResponse::MAX_FAILURE_TEXT, r->failureReason->size());
}

// The count of seeds comes from complete and that of leeches from incomplete, while downloaded is
// not taken over, so dl stays -1 even when it is 1. The interval is the plain one, 1781, not the
// minimum of 890. In the peer bytes 0x1B59 is port 7001 and 0x1B5A is 7002.
TEST(ZVTrackerResponseTest, HttpRepliesRecordedFromOpentracker)
{
    // Bytes as opentracker answered two announces of one whitelisted torrent
    // and one of a torrent it does not list.
    const ReplyCase cases[] = {
        {"first peer",
         "d8:completei0e10:downloadedi0e10:incompletei1e8:intervali1781e12:min intervali890e5:peers6:" +
             std::string("\x7f\x00\x00\x01\x1b\x59", 6) + "e",
         "ok seq=0 int=1781 dl=-1 tot=-1 s=0 l=1 tcp=[127.0.0.1:7001] udp=[] stunt=[] stun2=[]"},
        {"second peer",
         "d8:completei1e10:downloadedi1e10:incompletei1e8:intervali1630e12:min intervali815e5:peers12:" +
             std::string("\x7f\x00\x00\x01\x1b\x59\x7f\x00\x00\x01\x1b\x5a", 12) + "e",
         "ok seq=0 int=1630 dl=-1 tot=-1 s=1 l=1 tcp=[127.0.0.1:7001,127.0.0.1:7002] udp=[] stunt=[] stun2=[]"},
        {"not whitelisted",
         "d14:failure reason63:Requested download is not authorized for use with this tracker.e",
         "fail seq=0 code=0 text='Requested download is not authorized for use with this tracker.'"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, http(c.bytes));
    }
}

// A failure reason that is a string decides the outcome first: it needs neither interval nor
// peers, and an empty text still counts. A failure reason of another type is ignored and the reply
// is read as a success. The dictionary may be followed by other bytes.
TEST(ZVTrackerResponseTest, HttpReplyKeysAndTheirTypes)
{
    const std::string none = " udp=[] stunt=[] stun2=[]";
    const std::string compact2 = std::string("\x01\x02\x03\x04\x00\x50\x05\x06\x07\x08\x1f\x90", 12);
    const std::string timed = std::string("\x0b\x0b\x0b\x0b\x01\xbb\xff\xfe\x01" "\x0c\x0c\x0c\x0c\x00\x07\x00\x3c\x00", 18);
    // Numbers are narrowed, not refused: port 65536 + 81 becomes 81, highestPieceNum 4294967296 +
    // 5 becomes 5, and an interval of -1 becomes 4294967295. The keys seeds and leeches win over
    // complete and incomplete even when they are 0 or -3. A list element whose address is not a
    // plain dotted IPv4 text is left out alone; host names are not resolved, and a trailing space
    // is enough to drop it.
    const ReplyCase cases[] = {
        {"interval and empty peers", bd({{"interval", bi(1800)}, {"peers", bs("")}}),
         "ok seq=0 int=1800 dl=-1 tot=-1 s=-1 l=-1 tcp=[]" + none},
        {"every count, compact peers",
         bd({{"downloads", bi(9)}, {"interval", bi(60)}, {"leeches", bi(2)}, {"peers", bs(compact2)},
             {"seeds", bi(1)}, {"totalPeers", bi(3)}}),
         "ok seq=0 int=60 dl=9 tot=3 s=1 l=2 tcp=[1.2.3.4:80,5.6.7.8:8080]" + none},
        {"an ordinary tracker's complete and incomplete as the seed and leech counts",
         bd({{"complete", bi(1)}, {"downloaded", bi(4)}, {"incomplete", bi(7)}, {"interval", bi(60)},
             {"peers", bs("")}}),
         "ok seq=0 int=60 dl=-1 tot=-1 s=1 l=7 tcp=[]" + none},
        {"our own counts before the ordinary tracker's, even a negative one",
         bd({{"complete", bi(5)}, {"incomplete", bi(6)}, {"interval", bi(60)}, {"leeches", bi(-3)},
             {"peers", bs("")}, {"seeds", bi(0)}}),
         "ok seq=0 int=60 dl=-1 tot=-1 s=0 l=-3 tcp=[]" + none},
        {"peers as a list, port cut to 16 bits",
         bd({{"interval", bi(60)},
             {"peers", bl({bd({{"ip", bs("10.1.2.3")}, {"port", bi(65536 + 81)}}),
                           bd({{"ip", bs("192.168.0.1")}, {"peer id", bs("x")}, {"port", bi(6881)}})})}}),
         "ok seq=0 int=60 dl=-1 tot=-1 s=-1 l=-1 tcp=[10.1.2.3:81,192.168.0.1:6881]" + none},
        {"list element with a bad address skipped",
         bd({{"interval", bi(60)},
             {"peers", bl({bd({{"ip", bs("1.2.3.256")}, {"port", bi(1)}}), bd({{"ip", bs("1.2.3")}, {"port", bi(1)}}),
                           bd({{"ip", bs("host.example")}, {"port", bi(1)}}),
                           bd({{"ip", bs("1.2.3.4 ")}, {"port", bi(1)}}),
                           bd({{"ip", bs("4.3.2.1")}, {"port", bi(2)}})})}}),
         "ok seq=0 int=60 dl=-1 tot=-1 s=-1 l=-1 tcp=[4.3.2.1:2]" + none},
        {"unspecified address and port 0 skipped",
         bd({{"interval", bi(60)},
             {"peers", bl({bd({{"ip", bs("0.0.0.0")}, {"port", bi(80)}}), bd({{"ip", bs("1.1.1.1")}, {"port", bi(0)}}),
                           bd({{"ip", bs("2.2.2.2")}, {"port", bi(2)}})})},
             {"stun1", bs(std::string(6, '\0'))}}),
         "ok seq=0 int=60 dl=-1 tot=-1 s=-1 l=-1 tcp=[2.2.2.2:2]" + none},
        {"stun1, tcp1 and stun2",
         bd({{"interval", bi(60)}, {"peers", bs("")}, {"stun1", bs(compact2.substr(6))}, {"stun2", bs(timed.substr(9))},
             {"tcp1", bs(timed)}}),
         "ok seq=0 int=60 dl=-1 tot=-1 s=-1 l=-1 tcp=[] udp=[5.6.7.8:8080] "
         "stunt=[11.11.11.11:443/0/1,12.12.12.12:7/60/0] stun2=[12.12.12.12:7/60/0]"},
        {"live fields",
         bd({{"highestPieceNum", bi(4294967296LL + 5)}, {"interval", bi(5)}, {"peers", bs("")},
             {"requestDelay", bi(-2)}, {"streamFinished", bi(1)}, {"streamStartTime", bi(-7)},
             {"timeNow", bi(1700000000123LL)}}),
         "ok seq=0 int=5 dl=-1 tot=-1 s=-1 l=-1 live=-7/1700000000123/-2/5/1 tcp=[]" + none},
        {"mistyped optional keys count as absent",
         bd({{"downloads", bs("9")}, {"interval", bi(60)}, {"peers", bs("")}, {"seeds", bl({})},
             {"stun1", bi(6)}, {"timeNow", bs("1")}}),
         "ok seq=0 int=60 dl=-1 tot=-1 s=-1 l=-1 tcp=[]" + none},
        {"interval passed on as read", bd({{"interval", bi(-1)}, {"peers", bs("")}}),
         "ok seq=0 int=4294967295 dl=-1 tot=-1 s=-1 l=-1 tcp=[]" + none},
        {"bytes after the dictionary", bd({{"interval", bi(60)}, {"peers", bs("")}}) + "garbage",
         "ok seq=0 int=60 dl=-1 tot=-1 s=-1 l=-1 tcp=[]" + none},
        {"failure with code, no interval", bd({{"failure code", bi(403)}, {"failure reason", bs("go away")}}),
         "fail seq=0 code=403 text='go away'"},
        {"failure with a mistyped code", bd({{"failure code", bs("403")}, {"failure reason", bs("no")}}),
         "fail seq=0 code=0 text='no'"},
        {"failure with an empty text", bd({{"failure reason", bs("")}, {"interval", bi(60)}}),
         "fail seq=0 code=0 text=''"},
        {"failure text cleaned", bd({{"failure reason", bs("bad\r\n\ttorrent\x1b\x7f")}}),
         "fail seq=0 code=0 text='badtorrent'"},
        {"failure reason that is not a string", bd({{"failure reason", bi(1)}, {"interval", bi(60)}, {"peers", bs("")}}),
         "ok seq=0 int=60 dl=-1 tot=-1 s=-1 l=-1 tcp=[]" + none},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, http(c.bytes));
    }
    // 5000 characters come back as a failure reply with shortened text, so an overlong reason is
    // cut and does not make the reply invalid.
    const boost::shared_ptr<ZVTrackerResponse> big =
        ZVTrackerResponse::createFromTcp(ZVByteRange(bd({{"failure reason", bs(std::string(5000, 'z'))}})));
    // Stops the test here when there is no reply or no text, since the next line dereferences
    // both.
    ASSERT_TRUE(big && big->failureReason);
    EXPECT_EQ(ZVTrackerResponse::MAX_FAILURE_TEXT, big->failureReason->size());
}

// Marks the line between skipping and refusing. A peer element of the wrong shape (not a
// dictionary, no port, a port or ip of the wrong type) refuses the whole reply, whereas a string
// ip that is merely no address costs only that element. interval and peers are required with their
// right types, while an optional key of the wrong type counts as absent.
TEST(ZVTrackerResponseTest, HttpRefusesMalformedReplies)
{
    // A compact string must be a whole number of entries: 6 bytes each for peers and stun1, 9 for
    // tcp1 and stun2. That is why 6 bytes are refused for tcp1 though they would do for stun1. The
    // truncated dictionary is cut after 20 of its 25 bytes, inside the key "peers".
    const ReplyCase cases[] = {
        {"empty body", "", "null"},
        {"not bencode", "<html>502 Bad Gateway</html>", "null"},
        {"a list", bl({bs("interval"), bi(60)}), "null"},
        {"a truncated dictionary", bd({{"interval", bi(60)}, {"peers", bs("")}}).substr(0, 20), "null"},
        {"no interval", bd({{"peers", bs("")}}), "null"},
        {"interval as a string", bd({{"interval", bs("1800")}, {"peers", bs("")}}), "null"},
        {"no peers", bd({{"interval", bi(60)}}), "null"},
        {"peers as an integer", bd({{"interval", bi(60)}, {"peers", bi(0)}}), "null"},
        {"peers as a dictionary", bd({{"interval", bi(60)}, {"peers", bd({})}}), "null"},
        {"peers of 7 bytes", bd({{"interval", bi(60)}, {"peers", bs("1234567")}}), "null"},
        {"list holding an integer", bd({{"interval", bi(60)}, {"peers", bl({bi(1)})}}), "null"},
        {"element without a port", bd({{"interval", bi(60)}, {"peers", bl({bd({{"ip", bs("1.2.3.4")}})})}}), "null"},
        {"element with a string port",
         bd({{"interval", bi(60)}, {"peers", bl({bd({{"ip", bs("1.2.3.4")}, {"port", bs("80")}})})}}), "null"},
        {"element with a numeric ip", bd({{"interval", bi(60)}, {"peers", bl({bd({{"ip", bi(1)}, {"port", bi(80)}})})}}),
         "null"},
        {"stun1 of 5 bytes", bd({{"interval", bi(60)}, {"peers", bs("")}, {"stun1", bs("12345")}}), "null"},
        {"tcp1 of 6 bytes", bd({{"interval", bi(60)}, {"peers", bs("")}, {"tcp1", bs("123456")}}), "null"},
        {"stun2 of 10 bytes", bd({{"interval", bi(60)}, {"peers", bs("")}, {"stun2", bs("1234567890")}}), "null"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, http(c.bytes));
    }
}

}  // namespace ZV_UNIT_ID
