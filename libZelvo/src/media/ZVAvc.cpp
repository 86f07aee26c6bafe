/*
 * Turns H.264 NAL units into typed objects. parse_nal_unit() and parseAVCDecoderConfiguration()
 * both end in parse_nal_unit_common(), which reads the header byte, removes the
 * emulation-prevention bytes and builds an object chosen by unit type. Parameter sets get their
 * own classes, and other units become an unhandled_nal_unit that records little more than type and
 * size. Variable-length fields are read by chaining parse_exp_golomb_code() calls, each starting
 * at the bit position that the previous one returned.
 */
#include "ZVAvc.h"

#include <sstream>
#include <utility>

#include <boost/make_shared.hpp>

#include "ZVLog.h"

namespace {

// Codes with more leading zeros than this do not fit 32 bits.
const unsigned int ZV_AVC_MAX_GOLOMB_ZEROS = 31;

// One ue(v) at bitPos: (value, next bit position). A run of zeros that reaches
// the end of the data, or is too long for 32 bits, ends the reading: the value
// is 0 and the position is the end of the data.
std::pair<uint32_t, uint32_t> parse_exp_golomb_code(const ZVByteRange& data, unsigned long bitPos)
{
    // Positions and limits are counted in bits, so the byte length is multiplied by eight. For the
    // bits 00101 read from 0, two zeros are counted, the 1 is skipped, info is binary 01, and the
    // result is 4 + 1 - 1 = 4 with next position 5.
    const unsigned long totalBits = static_cast<unsigned long>(data.length) * 8;
    unsigned long pos = bitPos;
    unsigned int zeros = 0;
    // The bounds test comes first, so toBool() is not asked for a bit at or after the end.
    while (pos < totalBits && !data.toBool(pos)) {
        ++pos;
        if (++zeros > ZV_AVC_MAX_GOLOMB_ZEROS)
            return std::make_pair(0u, static_cast<uint32_t>(totalBits));
    }
    // A bitPos at or past the end also leaves here. After one failed read, the chained reads that
    // follow therefore give 0 as well, with the position held at the end.
    if (pos >= totalBits)
        return std::make_pair(0u, static_cast<uint32_t>(totalBits));
    ++pos;   // the terminating 1 bit
    // A lone 1 bit has no info bits, so nothing more is read and the value is 1 + 0 - 1 = 0.
    const uint32_t info = zeros ? data.toUint32(pos, zeros) : 0;
    // With the 31 zeros allowed at most, the largest value is 2^32 - 2, so the narrowing below
    // loses nothing.
    const uint64_t value = (static_cast<uint64_t>(1) << zeros) + info - 1;
    return std::make_pair(static_cast<uint32_t>(value), static_cast<uint32_t>(pos + zeros));
}

// Supplies the text for the debug line in parse_nal_unit_common(). Values 24 to 31 have no case
// and come out as "Unspecified"; larger ones cannot come from a five-bit type field.
std::string dump_nal_unit_type(unsigned char type)
{
    switch (type) {
    case 0: return "Unspecified";
    case 1: return "Coded slice of a non-IDR picture slice_layer_without_partitioning_rbsp";
    case 2: return "Coded slice data partition A slice_data_partition_a_layer_rbsp";
    case 3: return "Coded slice data partition B slice_data_partition_b_layer_rbsp";
    case 4: return "Coded slice data partition C slice_data_partition_c_layer_rbsp";
    case 5: return "Coded slice of an IDR picture slice_layer_without_partitioning_rbsp";
    case 6: return "Supplemental enhancement information (SEI) sei_rbsp";
    case 7: return "Sequence parameter set seq_parameter_set_rbsp";
    case 8: return "Picture parameter set pic_parameter_set_rbsp";
    case 9: return "Access unit delimiter access_unit_delimiter_rbsp";
    case 10: return "End of sequence end_of_seq_rbsp";
    case 11: return "End of stream end_of_stream_rbsp";
    case 12: return "Filler data filler_data_rbsp";
    case 13: return "Sequence parameter set extension seq_parameter_set_extension_rbsp";
    case 14: return "Prefix NAL unit in scalable extension prefix_nal_unit_rbsp( ) /* specified in Annex G */";
    case 15: return "Subset sequence parameter set subset_seq_parameter_set_rbsp( ) /* specified in Annex G */";
    case 16:
    case 17:
    case 18: return "Reserved non-VCL non-VCL";
    case 19:
        return "Coded slice of an auxiliary coded picture without partitioning "
               "slice_layer_without_partitioning_rbsp";
    case 20: return "Coded slice in scalable extension slice_layer_in_scalable_extension_rbsp /* specified in Annex G */";
    case 21:
    case 22:
    case 23: return "Reserved non-VCL non-VCL";
    default: break;
    }
    return type < 32 ? "Unspecified" : "Unexpected";
}

// Reads the first three slice header fields for the debug log and returns the bit position after
// them. The fields have no fixed offsets, so they must be read in this order.
uint32_t parse_slice_header(const ZVByteRange& rbsp)
{
    std::pair<uint32_t, uint32_t> firstMb = parse_exp_golomb_code(rbsp, 0);
    std::pair<uint32_t, uint32_t> sliceType = parse_exp_golomb_code(rbsp, firstMb.second);
    std::pair<uint32_t, uint32_t> ppsId = parse_exp_golomb_code(rbsp, sliceType.second);
    ZVLOG_DEBUG("first_mb_in_slice %u, slice_type %u, pic_parameter_set_id %u", firstMb.first, sliceType.first,
                ppsId.first);
    return ppsId.second;
}

} // namespace

namespace ZVAvc {

Nal_unit::~Nal_unit() {}

// The byte range has no name because it is not read: the constructor just passes the type and
// nal_ref_idc to the base.
Seq_parameter_set::Seq_parameter_set(uint8_t refIdc, const ZVByteRange&) : Nal_unit(NAL_SPS, refIdc) {}

std::string Seq_parameter_set::dump() const { return "seq_parameter_set"; }

// Takes values already decoded by parse_nal_unit_common(), which stops reading the payload after
// num_slice_groups_minus1.
Pic_parameter_set::Pic_parameter_set(uint8_t refIdc, uint32_t ppsId, uint32_t spsId, bool entropyCodingMode,
                                     bool picOrderPresent, uint32_t numSliceGroupsMinus1)
    : Nal_unit(NAL_PPS, refIdc),
      pic_parameter_set_id(ppsId),
      seq_parameter_set_id(spsId),
      entropy_coding_mode_flag(entropyCodingMode),
      pic_order_present_flag(picOrderPresent),
      num_slice_groups_minus1(numSliceGroupsMinus1)
{
}

std::string Pic_parameter_set::dump() const { return "pic_parameter_set"; }

// Records the length of the payload, not its bytes. That length excludes the NAL header and the
// removed emulation-prevention bytes, so it can be smaller than the unit's size in the stream.
unhandled_nal_unit::unhandled_nal_unit(ZVAvc::nal_unit_type type, uint8_t refIdc, const ZVByteRange& rbsp)
    : Nal_unit(type, refIdc), size(rbsp.length)
{
}

std::string unhandled_nal_unit::dump() const
{
    std::ostringstream out;
    // The casts make the stream print numbers; a uint8_t would be written as a character.
    out << "unhandled_nal_unit: nal_ref_idc: " << static_cast<unsigned int>(nal_ref_idc)
        << " nal_unit_type: " << static_cast<unsigned int>(nal_unit_type) << " size: " << size;
    return out.str();
}

// lengthSize is the raw two-bit field, one less than the byte count of a NAL length prefix: 3
// means four-byte prefixes.
DecoderConfiguration::DecoderConfiguration(uint8_t version, uint8_t profile, uint8_t compatibility, uint8_t level,
                                           uint8_t lengthSize,
                                           const std::vector<boost::shared_ptr<Seq_parameter_set> >& sps,
                                           const std::vector<boost::shared_ptr<Pic_parameter_set> >& pps)
    : configurationVersion(version),
      AVCProfileIndication(profile),
      profile_compatibility(compatibility),
      AVCLevelIndication(level),
      lengthSizeMinusOne(lengthSize),
      sequenceParameterSets(sps),
      pictureParameterSets(pps)
{
}

// Expects the range to begin at the NAL header byte, with no start code or length prefix before
// it.
boost::shared_ptr<Nal_unit> parse_nal_unit_common(const ZVByteRange& nal)
{
    // The arguments are a first bit and a bit count. Header byte 0x67 is 0 11 00111, giving
    // nal_ref_idc 3 and type 7, a sequence parameter set.
    const uint8_t refIdc = nal.toUint8(1, 2);
    const uint8_t type = nal.toUint8(3, 5);
    // Prefix units and scalable-extension slices carry three more header bytes, which must not end
    // up in the payload.
    const unsigned long headerLen = (type == NAL_PREFIX || type == NAL_SLICE_EXTENSION) ? 4 : 1;

    // Drop the emulation-prevention byte of every 00 00 03.
    std::vector<char> rbsp;
    // Without this test the unsigned subtraction would wrap for a unit shorter than its header.
    // The reserved size is an upper bound, as removal can only shrink the data.
    if (nal.length > headerLen)
        rbsp.reserve(nal.length - headerLen);
    for (unsigned long i = headerLen; i < nal.length;) {
        // 00 00 03 01 becomes 00 00 01. Stepping over all three bytes starts the next match
        // afresh, so in 00 00 03 00 00 03 both 03 bytes go. Two zeros at the very end are copied
        // by the else branch.
        if (i + 2 < nal.length && nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] == 3) {
            rbsp.push_back(0);
            rbsp.push_back(0);
            i += 3;
        } else {
            rbsp.push_back(nal[i]);
            ++i;
        }
    }
    // An empty vector has no element 0 to take the address of, so it gets an explicit empty range.
    const ZVByteRange payload = rbsp.empty() ? ZVByteRange(0, 0) : ZVByteRange(&rbsp[0], rbsp.size());

    if (ZVLog_logDebug) {
        ZVLOG_DEBUG("size: %u, nal_ref_idc: %u, nal_unit_type: %u: %s", static_cast<unsigned int>(nal.length),
                    static_cast<unsigned int>(refIdc), static_cast<unsigned int>(type),
                    dump_nal_unit_type(type).c_str());
    }

    if (type == NAL_SPS)
        return boost::make_shared<Seq_parameter_set>(refIdc, payload);
    if (type == NAL_PPS) {
        // Two variable-length ids come first, then two single-bit flags, then another
        // variable-length code, hence the + 1 and + 2. The bits 11101 give ids 0 and 0, entropy
        // true, picOrder false and groups 0.
        std::pair<uint32_t, uint32_t> ppsId = parse_exp_golomb_code(payload, 0);
        std::pair<uint32_t, uint32_t> spsId = parse_exp_golomb_code(payload, ppsId.second);
        const bool entropy = payload.toBool(spsId.second);
        const bool picOrder = payload.toBool(spsId.second + 1);
        std::pair<uint32_t, uint32_t> groups = parse_exp_golomb_code(payload, spsId.second + 2);
        return boost::make_shared<Pic_parameter_set>(refIdc, ppsId.first, spsId.first, entropy, picOrder,
                                                     groups.first);
    }
    // Done just for its log output: the returned position is dropped, and the slice still becomes
    // an unhandled_nal_unit below.
    if (type == NAL_SLICE_IDR && ZVLog_logDebug)
        parse_slice_header(payload);

    // Reserved and unspecified numbers are replaced by NAL_UNSPECIFIED, so the original number of
    // such a unit appears in the debug line above but not in the object.
    const bool known = (type >= 1 && type <= 15) || type == 19 || type == 20;
    return boost::make_shared<unhandled_nal_unit>(known ? static_cast<ZVAvc::nal_unit_type>(type) : NAL_UNSPECIFIED,
                                                  refIdc, payload);
}

// Skips four bytes unread, so the data must have a prefix of exactly that size before the NAL
// header.
boost::shared_ptr<Nal_unit> parse_nal_unit(const ZVByteRange& data)
{
    return parse_nal_unit_common(data.sub(4, data.length));
}

// Walks the record with a running offset: five fixed bytes, the SPS count and entries, then the
// PPS count and entries. Each entry is a two-byte length followed by a NAL unit of that many
// bytes.
boost::shared_ptr<DecoderConfiguration> parseAVCDecoderConfiguration(const ZVByteRange& record)
{
    const uint8_t version = record.sub(0, 1).toUint8();
    const uint8_t profile = record.sub(1, 1).toUint8();
    const uint8_t compatibility = record.sub(2, 1).toUint8();
    const uint8_t level = record.sub(3, 1).toUint8();
    // The upper bits of this byte and the next are not part of the values: 0xFF gives 3 here, and
    // 0xE1 gives an SPS count of 1.
    const uint8_t lengthSize = record.sub(4, 1).toUint8() & 0x03;
    const unsigned int spsCount = record.sub(5, 1).toUint8() & 0x1F;

    std::vector<boost::shared_ptr<Seq_parameter_set> > sps;
    std::vector<boost::shared_ptr<Pic_parameter_set> > pps;
    unsigned long pos = 6;
    for (unsigned int i = 0; i < spsCount; ++i) {
        const unsigned long len = record.sub(pos, 2).toUint16();
        boost::shared_ptr<Nal_unit> unit = parse_nal_unit_common(record.sub(pos + 2, len));
        // A unit of another type is left out of the list but its bytes are still stepped over, so
        // sps can hold fewer entries than spsCount.
        if (boost::shared_ptr<Seq_parameter_set> s = boost::dynamic_pointer_cast<Seq_parameter_set>(unit))
            sps.push_back(s);
        // Moves past the length field and the unit: an entry at 6 with length 25 puts the next one
        // at 33.
        pos += 2 + len;
    }
    // Unlike the SPS count, this one uses the whole byte. It sits right after the last SPS entry,
    // so its offset is known only once that loop has ended.
    const unsigned int ppsCount = record.sub(pos, 1).toUint8();
    pos += 1;
    for (unsigned int i = 0; i < ppsCount; ++i) {
        const unsigned long len = record.sub(pos, 2).toUint16();
        boost::shared_ptr<Nal_unit> unit = parse_nal_unit_common(record.sub(pos + 2, len));
        if (boost::shared_ptr<Pic_parameter_set> p = boost::dynamic_pointer_cast<Pic_parameter_set>(unit))
            pps.push_back(p);
        pos += 2 + len;
    }
    return boost::make_shared<DecoderConfiguration>(version, profile, compatibility, level, lengthSize, sps, pps);
}

} // namespace ZVAvc
