#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVByteRange.h"

// The few parts of H.264 that the RTMP side looks at: NAL unit headers,
// parameter sets and the AVC decoder configuration record. No copy of the
// input is kept by any result.
namespace ZVAvc {

enum nal_unit_type {
    NAL_UNSPECIFIED = 0,
    NAL_SLICE_NON_IDR = 1,
    NAL_SLICE_PARTITION_A = 2,
    NAL_SLICE_PARTITION_B = 3,
    NAL_SLICE_PARTITION_C = 4,
    NAL_SLICE_IDR = 5,
    NAL_SEI = 6,
    NAL_SPS = 7,
    NAL_PPS = 8,
    NAL_AUD = 9,
    NAL_END_OF_SEQUENCE = 10,
    NAL_END_OF_STREAM = 11,
    NAL_FILLER = 12,
    NAL_SPS_EXTENSION = 13,
    NAL_PREFIX = 14,
    NAL_SUBSET_SPS = 15,
    NAL_SLICE_AUXILIARY = 19,
    NAL_SLICE_EXTENSION = 20
};

class Nal_unit {
public:
    Nal_unit(ZVAvc::nal_unit_type type, uint8_t refIdc) : nal_unit_type(type), nal_ref_idc(refIdc) {}
    virtual ~Nal_unit();
    virtual std::string dump() const = 0;

    ZVAvc::nal_unit_type nal_unit_type;
    uint8_t nal_ref_idc;
};

class Seq_parameter_set : public Nal_unit {
public:
    Seq_parameter_set(uint8_t refIdc, const ZVByteRange& rbsp);
    std::string dump() const override;
};

class Pic_parameter_set : public Nal_unit {
public:
    Pic_parameter_set(uint8_t refIdc, uint32_t ppsId, uint32_t spsId, bool entropyCodingMode,
                      bool picOrderPresent, uint32_t numSliceGroupsMinus1);
    std::string dump() const override;

    uint32_t pic_parameter_set_id;
    uint32_t seq_parameter_set_id;
    bool entropy_coding_mode_flag;
    bool pic_order_present_flag;
    uint32_t num_slice_groups_minus1;
};

class unhandled_nal_unit : public Nal_unit {
public:
    unhandled_nal_unit(ZVAvc::nal_unit_type type, uint8_t refIdc, const ZVByteRange& rbsp);
    std::string dump() const override;

    uint32_t size;   // RBSP length
};

struct DecoderConfiguration {
    DecoderConfiguration(uint8_t version, uint8_t profile, uint8_t compatibility, uint8_t level,
                         uint8_t lengthSizeMinusOne,
                         const std::vector<boost::shared_ptr<Seq_parameter_set> >& sps,
                         const std::vector<boost::shared_ptr<Pic_parameter_set> >& pps);

    uint8_t configurationVersion;
    uint8_t AVCProfileIndication;
    uint8_t profile_compatibility;
    uint8_t AVCLevelIndication;
    uint8_t lengthSizeMinusOne;
    std::vector<boost::shared_ptr<Seq_parameter_set> > sequenceParameterSets;
    std::vector<boost::shared_ptr<Pic_parameter_set> > pictureParameterSets;
};

// One NAL unit without length prefix; never null.
boost::shared_ptr<Nal_unit> parse_nal_unit_common(const ZVByteRange& nal);
// Skips the 4-byte length prefix and parses the rest as one unit.
boost::shared_ptr<Nal_unit> parse_nal_unit(const ZVByteRange& data);
// Never null; short records read as zeros and cut parameter sets.
boost::shared_ptr<DecoderConfiguration> parseAVCDecoderConfiguration(const ZVByteRange& record);

} // namespace ZVAvc
