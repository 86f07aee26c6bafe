/*
 * Checks the STUN message parser and encoder on raw bytes, without sockets. Small helpers turn hex
 * text into bytes and wrap a value first in an attribute header and then in a message header, so a
 * case can state exactly which length is wrong. The parser is fed a captured answer, a table of
 * accepted and refused shapes and the longest error text. The last test goes the other way: it
 * builds requests, compares their bytes and parses them back.
 */
#include "ZVStunMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ZV_UNIT_ID {

namespace {

// Takes two digits per byte, so "0d97" gives the bytes 0x0d and 0x97. An odd last digit is dropped
// without notice, and std::stoi throws on a pair that holds no hex number.
std::string unhex(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

std::string be16(unsigned int v)
{
    return std::string(1, char(v >> 8)) + char(v & 0xFF);
}

// A binding answer around the given attribute bytes.
std::string answerWith(const std::string& attrs, unsigned int type = 0x0101)
{
    // The length field counts the attributes alone, not the 20 header bytes: one address attribute
    // gives 12 in a 32-byte datagram. The id starts with 0x01, in the place of the test number,
    // and fifteen filler bytes follow.
    return be16(type) + be16(static_cast<unsigned int>(attrs.size())) + std::string(1, '\x01') +
           std::string(15, '\x5a') + attrs;
}

std::string attr(unsigned int type, const std::string& value)
{
    // The value goes in unpadded with its true size, so a five-byte string is sent as five. A
    // false length has to be put together by hand with be16().
    return be16(type) + be16(static_cast<unsigned int>(value.size())) + value;
}

const std::string ADDRESS_BODY = unhex("0001b99a7f000001");   // 127.0.0.1:47514

// What stund 0.97 answered to a test-1 request on 127.0.0.1.
const std::string STUND_ANSWER = unhex(
    "0101004401481c8ce3853795e7d1631a7eb7836e"
    "00010008" "0001b99a7f000001"
    "00040008" "00010d967f000001"
    "00050008" "00010d977f000002"
    "00200008" "0001b8d27e481c8d"
    "80220010" "566f766964612e6f726720302e393700");

} // namespace

TEST(ZVStunMessageTest, ReadsWhatStundAnswers)
{
    StunMessage m;
    ASSERT_TRUE(stunParseMessage(STUND_ANSWER.data(), unsigned(STUND_ANSWER.size()), m));
    EXPECT_EQ(0x0101, m.msgHdr.msgType);
    EXPECT_EQ(0x01, m.msgHdr.id[0]);
    ASSERT_TRUE(m.hasMappedAddress);
    EXPECT_EQ(0x7f000001u, m.mappedAddress.addr);
    EXPECT_EQ(47514, m.mappedAddress.port);
    ASSERT_TRUE(m.hasChangedAddress);
    EXPECT_EQ(0x7f000002u, m.changedAddress.addr);
    EXPECT_EQ(3479, m.changedAddress.port);
    EXPECT_TRUE(m.hasSourceAddress);
    // 0x0020 is read, XORed as it came.
    ASSERT_TRUE(m.hasXorMappedAddress);
    // The mask is the first four id bytes: 0x7f000001 XOR 0x01481c8c gives 0x7e481c8d. The parser
    // leaves undoing it to its caller.
    EXPECT_EQ(0x7e481c8du, m.xorMappedAddress.addr);
    ASSERT_TRUE(m.hasServerName);
    EXPECT_STREQ("Vovida.org 0.97", m.serverName.value);
}

TEST(ZVStunMessageTest, AcceptsAndRefusesAttributes)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
    };
    // Four bytes of class and number plus 1019 of text make a value of 1023 bytes, the longest
    // error code accepted below.
    const std::string reason1019(1019, 'r');
    // Several limits are tested from both sides, such as 252 and 256 bytes for a string. Wrong
    // inner and outer lengths are kept apart: the attribute that claims 12 bytes with 8 left sits
    // in a message whose own length is right. Types from 0x8000 up are optional, which is why
    // 0x8030 is skipped and 0x0030 refused.
    const Case cases[] = {
        {"empty", "", false},
        {"19 bytes", std::string(19, '\0'), false},
        {"header only", answerWith(""), true},
        {"length beyond the datagram", answerWith(ADDRESS_BODY).substr(0, 27), false},
        {"datagram beyond the length", answerWith(attr(1, ADDRESS_BODY)) + "x", false},
        {"two bytes left for an attribute header", answerWith(attr(1, ADDRESS_BODY) + "\x80\x22"), false},
        {"attribute longer than the rest", answerWith(be16(1) + be16(12) + ADDRESS_BODY), false},
        {"unknown mandatory attribute", answerWith(attr(0x0030, "abcd")), false},
        {"unknown optional attribute skipped", answerWith(attr(0x8030, "abc") + attr(1, ADDRESS_BODY)), true},
        {"XOR-MAPPED-ADDRESS 0x0020", answerWith(attr(0x0020, ADDRESS_BODY)), true},
        {"XOR-MAPPED-ADDRESS 0x8020", answerWith(attr(0x8020, ADDRESS_BODY)), true},
        {"XOR-ONLY", answerWith(attr(0x0021, "")), true},
        {"secondary address", answerWith(attr(0x8050, ADDRESS_BODY)), true},
        {"address of 7 bytes", answerWith(attr(1, ADDRESS_BODY.substr(0, 7))), false},
        {"IPv6 family", answerWith(attr(1, unhex("0002b99a7f000001"))), false},
        {"family 3", answerWith(attr(5, unhex("0003b99a7f000001"))), false},
        {"string of 252 bytes", answerWith(attr(6, std::string(252, 'u'))), true},
        {"string of 256 bytes", answerWith(attr(6, std::string(256, 'u'))), false},
        {"string of 5 bytes", answerWith(attr(0x8022, "abcde")), false},
        {"change request of 4 bytes", answerWith(attr(3, std::string(4, '\0'))), true},
        {"change request of 5 bytes", answerWith(attr(3, std::string(5, '\0'))), false},
        {"integrity of 20 bytes", answerWith(attr(8, std::string(20, 'i'))), true},
        {"integrity of 19 bytes", answerWith(attr(8, std::string(19, 'i'))), false},
        {"error code with no text", answerWith(attr(9, unhex("00000400")), 0x0111), true},
        {"error code of 3 bytes", answerWith(attr(9, unhex("000004")), 0x0111), false},
        {"error code of 1023 bytes", answerWith(attr(9, unhex("00000400") + reason1019), 0x0111), true},
        {"error code of 1024 bytes", answerWith(attr(9, unhex("00000400") + reason1019 + "r"), 0x0111), false},
        {"unknown attributes, 4 codes", answerWith(attr(0x000A, unhex("0030003100320033"))), true},
        {"unknown attributes, 16 bytes", answerWith(attr(0x000A, std::string(16, '\x01'))), true},
        {"unknown attributes, 20 bytes", answerWith(attr(0x000A, std::string(20, '\x01'))), false},
        {"unknown attributes, 6 bytes", answerWith(attr(0x000A, std::string(6, '\x01'))), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StunMessage m;
        EXPECT_EQ(c.ok, stunParseMessage(c.bytes.data(), unsigned(c.bytes.size()), m));
    }
}

TEST(ZVStunMessageTest, ErrorTextOfTheLongestValueFitsWithItsEnd)
{
    const std::string text(1019, 'x');
    const std::string bytes = answerWith(attr(9, unhex("00000401") + text), 0x0111);
    StunMessage m;
    ASSERT_TRUE(stunParseMessage(bytes.data(), unsigned(bytes.size()), m));
    EXPECT_EQ(4, m.errorCode.errorClass);
    EXPECT_EQ(1, m.errorCode.number);
    EXPECT_EQ(1019u, m.errorCode.sizeReason);
    // The wire carries no ending zero, so the parser must add one, and this text then needs 1020
    // bytes of buffer. Without the zero this read would run past the text.
    EXPECT_EQ(text, std::string(m.errorCode.reason));
}

TEST(ZVStunMessageTest, BindingRequestIsTwentyEightBytesWithFreshIds)
{
    // Stands for no user in both calls below. Zeroed, it adds no attribute, so a request is 20
    // header bytes and an 8-byte change request.
    StunAtrString noUser;
    memset(&noUser, 0, sizeof(noUser));
    struct Case {
        bool changePort, changeIp;
        unsigned int id;
        const char* flags;
    };
    const Case cases[] = {{false, false, 1, "00000000"}, {false, true, 2, "00000004"}, {true, false, 3, "00000002"}};
    StunMessage previous;
    memset(&previous, 0, sizeof(previous));
    for (const Case& c : cases) {
        StunMessage m;
        stunBuildReqSimple(&m, noUser, c.changePort, c.changeIp, c.id);
        char buf[64];
        const unsigned int n = stunEncodeMessage(m, buf, sizeof(buf), noUser);
        ASSERT_EQ(28u, n);
        const std::string wire(buf, n);
        EXPECT_EQ(unhex("00010008"), wire.substr(0, 4));
        // The first id byte carries the test number, so an answer that repeats the id tells which
        // test it belongs to.
        EXPECT_EQ(char(c.id), wire[4]);
        EXPECT_EQ(unhex(std::string("00030004") + c.flags), wire.substr(20));
        // Fifteen random bytes: two requests never share them.
        EXPECT_NE(0, memcmp(previous.msgHdr.id + 1, m.msgHdr.id + 1, 15));
        previous = m;
        StunMessage back;
        ASSERT_TRUE(stunParseMessage(buf, n, back));
        EXPECT_EQ(0, memcmp(back.msgHdr.id, m.msgHdr.id, 16));
        EXPECT_EQ(m.changeRequest.value, back.changeRequest.value);
        // A buffer one byte short is refused rather than overrun.
        EXPECT_EQ(0u, stunEncodeMessage(m, buf, 27, noUser));
    }
}

}  // namespace ZV_UNIT_ID
