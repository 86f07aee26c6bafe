/*
 * Checks how H.264 NAL units and the AVC decoder configuration record are read. Small units are
 * built from literal bytes or from texts of 0 and 1, and a PPS serves as the carrier for
 * Exp-Golomb codes, as its fields sit at odd bit positions. The record is then read whole, with a
 * misplaced set and cut at each length. The last test takes the record out of FLV files and holds
 * it against ffprobe's report, so it needs the external tools.
 */
#include "ZVAvc.h"

#include <map>
#include <sstream>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ZVFlv.h"
#include "ZVRtmpTestPeer.h"

namespace ZV_UNIT_ID {

namespace {

// The input starts at the NAL header byte; the four-byte length prefix belongs to
// parse_nal_unit(), which is tried separately.
boost::shared_ptr<ZVAvc::Nal_unit> unit(const std::string& bytes)
{
    return ZVAvc::parse_nal_unit_common(ZVByteRange(bytes));
}

// The PPS num_slice_groups_minus1 field after two ue(v) ids of 0 and two
// flag bits: exercises ue(v) at any bit offset.
uint32_t golombOf(const std::string& ppsBody)
{
    // 0x68 is nal_ref_idc 3 and type 8, a PPS, which the unchecked cast relies on. A body starting
    // with the bits 1100 gives both ids 0 and both flags off, so the code under test starts at bit
    // 4.
    boost::shared_ptr<ZVAvc::Nal_unit> u = unit(std::string("\x68", 1) + ppsBody);
    return boost::dynamic_pointer_cast<ZVAvc::Pic_parameter_set>(u)->num_slice_groups_minus1;
}

// Bytes from a text of 0 and 1, padded with zero bits.
std::string bits(const std::string& text)
{
    // Rounds up to whole bytes and fills each from its high bit, the order in which H.264 is read:
    // "1100010" becomes the single byte 0xC4.
    std::string out((text.size() + 7) / 8, '\0');
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '1')
            out[i / 8] = static_cast<char>(out[i / 8] | (0x80 >> (i % 8)));
    return out;
}

} // namespace

TEST(ZVAvcTest, ParameterSetsAndUnhandledUnits)
{
    boost::shared_ptr<ZVAvc::Nal_unit> u = unit(std::string("\x67\x42\x00\x1E", 4));
    ASSERT_TRUE(boost::dynamic_pointer_cast<ZVAvc::Seq_parameter_set>(u));
    EXPECT_EQ(3, u->nal_ref_idc);
    EXPECT_EQ("seq_parameter_set", u->dump());

    // 0xCE is 1100 1110: ids 0 and 0 from one bit each, two flags off, then a 1 for zero extra
    // slice groups.
    u = unit(std::string("\x68\xCE\x38\x80", 4));
    boost::shared_ptr<ZVAvc::Pic_parameter_set> pps = boost::dynamic_pointer_cast<ZVAvc::Pic_parameter_set>(u);
    ASSERT_TRUE(pps);
    EXPECT_EQ(3, pps->nal_ref_idc);
    EXPECT_EQ(0u, pps->pic_parameter_set_id);
    EXPECT_EQ(0u, pps->seq_parameter_set_id);
    EXPECT_FALSE(pps->entropy_coding_mode_flag);
    EXPECT_FALSE(pps->pic_order_present_flag);
    EXPECT_EQ(0u, pps->num_slice_groups_minus1);

    struct Case {
        const char* name;
        std::string bytes;
        int type;
        uint32_t size;
    };
    // `size` counts the payload without the header byte and without emulation prevention bytes: 00
    // 00 03 01 FF gives 4. In AA 00 03 just one zero precedes the 03, so it stays and the size is
    // 3. Types 14 and 20 need three more header bytes and report size 0 when these are cut. Types
    // 22 and 30 come back as type 0 with their payload size kept.
    const Case cases[] = {
        {"emulation prevention", std::string("\x06\x00\x00\x03\x01\xFF", 6), 6, 4},
        {"trailing 00 00 03", std::string("\x06\xAA\x00\x00\x03", 5), 6, 3},
        {"00 03 at the end", std::string("\x06\xAA\x00\x03", 4), 6, 3},
        {"short prefix unit", std::string("\x0E\x01\x02", 3), 14, 0},
        {"short extension unit", std::string("\x14\x01", 2), 20, 0},
        {"reserved type 22", std::string("\x16\x01", 2), 0, 1},
        {"unspecified type 30", std::string("\x1E\x01\x02", 3), 0, 2},
        {"IDR slice", std::string("\x65\x88\x84\x00", 4), 5, 3},
        {"empty", std::string(), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::shared_ptr<ZVAvc::unhandled_nal_unit> h =
            boost::dynamic_pointer_cast<ZVAvc::unhandled_nal_unit>(unit(c.bytes));
        ASSERT_TRUE(h);
        EXPECT_EQ(c.type, h->nal_unit_type);
        EXPECT_EQ(c.size, h->size);
    }
    EXPECT_EQ("unhandled_nal_unit: nal_ref_idc: 0 nal_unit_type: 6 size: 4",
              unit(std::string("\x06\x00\x00\x03\x01\xFF", 6))->dump());
    // four or fewer bytes behind nothing but the length prefix
    u = ZVAvc::parse_nal_unit(ZVByteRange(std::string("\x00\x00\x00\x05", 4)));
    // The prefix promises 5 bytes and none follow; the result is still a unit, of type 0 and size
    // 0, not a null pointer.
    EXPECT_EQ(0, u->nal_unit_type);
    EXPECT_EQ(0u, boost::dynamic_pointer_cast<ZVAvc::unhandled_nal_unit>(u)->size);
}

TEST(ZVAvcTest, ExpGolombCodes)
{
    // after 1 (pps id 0), 1 (sps id 0), two flag bits 0 0:
    EXPECT_EQ(0u, golombOf(bits("1100" "1")));
    EXPECT_EQ(1u, golombOf(bits("1100" "010")));
    EXPECT_EQ(2u, golombOf(bits("1100" "011")));
    // n zeros, a 1 and n info bits give 2^n - 1 + info: 00111 has n = 2 and info 3, so 4 - 1 + 3 =
    // 6. The next case shows that bits behind the code do not change it.
    EXPECT_EQ(6u, golombOf(bits("1100" "00111")));
    EXPECT_EQ(6u, golombOf(bits("1100" "00111" "11111111")));
    // a code whose info bits span whole bytes: 15 zeros, 1, 0x8001 gives 2^15 + 0x8001 - 1
    EXPECT_EQ(32768u + 0x4001 - 1, golombOf(bits("1100" "000000000000000" "1" "100000000000001")));
    // 31 zeros and 31 info bits of 1 give 2^31 - 1 + 2^31 - 1 = 0xFFFFFFFE, the top of the
    // accepted range; a signed or narrower sum would overflow.
    EXPECT_EQ(0xFFFFFFFEu, golombOf(bits("1100" + std::string(31, '0') + "1" + std::string(31, '1'))));
    // ids 7 and 0, then the entropy flag as the first bit of the second byte
    boost::shared_ptr<ZVAvc::Pic_parameter_set> p = boost::dynamic_pointer_cast<ZVAvc::Pic_parameter_set>(
        unit(std::string("\x68", 1) + bits("0001000" "1" "1" "0" "1")));
    ASSERT_TRUE(p);
    // 0001000 has three zeros and info 0, so 8 - 1 + 0 = 7.
    EXPECT_EQ(7u, p->pic_parameter_set_id);
    EXPECT_EQ(0u, p->seq_parameter_set_id);
    EXPECT_TRUE(p->entropy_coding_mode_flag);
    EXPECT_FALSE(p->pic_order_present_flag);
    EXPECT_EQ(0u, p->num_slice_groups_minus1);
    // a run of zeros to the end, or longer than 31, stops at the end: value 0
    EXPECT_EQ(0u, golombOf(std::string("\xC0\x00\x00", 3)));
    // 4 + 40 + 7 = 51 zeros come before the next 1, more than a 32-bit value can use, so the ones
    // behind them must not be read as a code.
    EXPECT_EQ(0u, golombOf(std::string("\xC0\x00\x00\x00\x00\x00\x01\xFF", 8)));
    boost::shared_ptr<ZVAvc::Pic_parameter_set> zeros =
        boost::dynamic_pointer_cast<ZVAvc::Pic_parameter_set>(unit(std::string("\x68", 1) + std::string(64, '\0')));
    ASSERT_TRUE(zeros);
    EXPECT_EQ(0u, zeros->pic_parameter_set_id);
}

TEST(ZVAvcTest, DecoderConfigurationRecord)
{
    // Laid out as 0xFF (low two bits: length size 3 + 1), 0xE1 (low five bits: one SPS), length 5
    // and the SPS, then count 1, length 4 and the PPS. In the PPS, 0xEE is 1110 1110, so both ids
    // are 0 and the entropy flag is set.
    const std::string record("\x01\x64\x00\x1F\xFF\xE1\x00\x05\x67\x64\x00\x1F\xAC\x01\x00\x04\x68\xEE\x3C\x80", 20);
    boost::shared_ptr<ZVAvc::DecoderConfiguration> c = ZVAvc::parseAVCDecoderConfiguration(ZVByteRange(record));
    EXPECT_EQ(1, c->configurationVersion);
    EXPECT_EQ(100, c->AVCProfileIndication);
    EXPECT_EQ(0, c->profile_compatibility);
    EXPECT_EQ(31, c->AVCLevelIndication);
    EXPECT_EQ(3, c->lengthSizeMinusOne);
    ASSERT_EQ(1u, c->sequenceParameterSets.size());
    ASSERT_EQ(1u, c->pictureParameterSets.size());
    EXPECT_EQ(0u, c->pictureParameterSets[0]->pic_parameter_set_id);
    EXPECT_TRUE(c->pictureParameterSets[0]->entropy_coding_mode_flag);

    // a PPS in the SPS list is dropped
    const std::string wrong("\x01\x64\x00\x1F\xFF\xE1\x00\x04\x68\xEE\x3C\x80\x00", 13);
    c = ZVAvc::parseAVCDecoderConfiguration(ZVByteRange(wrong));
    EXPECT_TRUE(c->sequenceParameterSets.empty());
    EXPECT_TRUE(c->pictureParameterSets.empty());

    // every cut of the record reads without harm
    for (size_t n = 0; n <= record.size(); ++n) {
        c = ZVAvc::parseAVCDecoderConfiguration(ZVByteRange(record.substr(0, n)));
        EXPECT_LE(c->sequenceParameterSets.size(), 1u);
        EXPECT_LE(c->pictureParameterSets.size(), 1u);
    }
    c = ZVAvc::parseAVCDecoderConfiguration(ZVByteRange());
    EXPECT_EQ(0, c->AVCProfileIndication);
}

// ffmpeg-made H.264 streams: the decoder configuration in the FLV sequence
// header agrees with what ffprobe reports of the same file.
TEST(ZVAvcTest, ConfigurationMatchesFfprobe)
{
    struct Case {
        const char* args;
        bool cabac;   // x264 turns CABAC off only for its fastest preset
    };
    const Case cases[] = {{"", false}, {"-profile:v high -preset veryfast", true}, {"-profile:v main -level 3.0", false}};
    ZVRtmpTestDir dir;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args);
        const std::string path = dir.makeFlv("avc.flv", k.args);
        ASSERT_FALSE(path.empty());
        std::map<std::string, std::string> probe;
        {
            ZVRtmpTestProcess p("ffprobe -v error -select_streams v -show_streams -show_data '" + path + "'");
            std::istringstream lines(p.wait());
            std::string hex;
            bool inExtradata = false;
            for (std::string line; std::getline(lines, line);) {
                if (inExtradata && line.size() > 10 && line[8] == ':') {
                    // A dump line is an eight-digit offset, a colon, a space, then 40 columns of
                    // hex. Stopping there keeps letters a to f of the text column on the right
                    // from being taken for digits.
                    for (size_t i = 10; i < 10 + 40 && i < line.size(); ++i)
                        if (isxdigit(static_cast<unsigned char>(line[i])))
                            hex += line[i];
                    continue;
                }
                inExtradata = line == "extradata=";
                const size_t eq = line.find('=');
                if (eq != std::string::npos)
                    probe[line.substr(0, eq)] = line.substr(eq + 1);
            }
            // Set after the loop, because the "extradata=" line itself has stored an empty text
            // under this key.
            probe["extradata"] = hex;
        }
        ASSERT_EQ("h264", probe["codec_name"]);

        // the AVC sequence header is the first video tag
        const std::string file = ZVRtmpTest_readFile(path);
        ZVBufChain chain;
        chain.put(ZVByteRange(file));
        chain.consume(ZVFlv::getDataOffset(ZVByteRange(file)));
        boost::shared_ptr<ZVFlv::Tag> tag;
        ZVParseReason why = ZV_PARSE_REASON_NONE;
        // The condition does all the work: tags in front of the first video tag, such as the
        // metadata, are read and dropped.
        while (ZVFlv::Tag::parse(chain, &tag, &why) == ZV_PARSE_DONE && tag->type() != ZVFlv::Tag::VIDEO) {
        }
        ASSERT_TRUE(tag);
        const ZVBuf& d = static_cast<ZVFlv::VideoTag&>(*tag).data;
        // 0x17 is a key frame in AVC, and 0x00 marks a sequence header. With the three bytes of
        // composition time that makes 5 bytes in front of the record.
        ASSERT_EQ(std::string("\x17\x00", 2), d.str().substr(0, 2));
        boost::shared_ptr<ZVAvc::DecoderConfiguration> c =
            ZVAvc::parseAVCDecoderConfiguration(ZVByteRange(d).sub(5, d.length));

        std::map<int, std::string> profiles;
        profiles[66] = "Constrained Baseline";
        profiles[77] = "Main";
        profiles[100] = "High";
        EXPECT_EQ(probe["profile"], profiles[c->AVCProfileIndication]);
        EXPECT_EQ(probe["level"], std::to_string(c->AVCLevelIndication));
        EXPECT_EQ(probe["nal_length_size"], std::to_string(c->lengthSizeMinusOne + 1));
        // ffprobe's copy of the record, and the set counts in it
        const std::string& hex = probe["extradata"];
        // Two digits stand for one byte, so the SPS count (byte 5) is at digit 10 and its length
        // at digit 12. The PPS count follows the SPS at 16 + 2 * spsLen: a length of 5 gives digit
        // 26, byte 13. This holds for a single SPS.
        ASSERT_GE(hex.size(), 12u);
        const unsigned int spsCount = strtoul(hex.substr(10, 2).c_str(), 0, 16) & 0x1F;
        const unsigned int spsLen = strtoul(hex.substr(12, 4).c_str(), 0, 16);
        const unsigned int ppsCount = strtoul(hex.substr(16 + 2 * spsLen, 2).c_str(), 0, 16);
        EXPECT_EQ(spsCount, c->sequenceParameterSets.size());
        EXPECT_EQ(ppsCount, c->pictureParameterSets.size());
        ASSERT_EQ(1u, c->pictureParameterSets.size());
        EXPECT_EQ(k.cabac, c->pictureParameterSets[0]->entropy_coding_mode_flag);
        EXPECT_EQ(0u, c->pictureParameterSets[0]->seq_parameter_set_id);
    }
}

}  // namespace ZV_UNIT_ID
