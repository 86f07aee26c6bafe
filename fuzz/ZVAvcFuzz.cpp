// H.264 parameter sets and NAL units come from received streams: the reader
// must end on any input, never read past it and never throw. What it reads
// must also agree with a second reading of the same bytes done here: the
// header byte's fields, the payload's length once the emulation-prevention
// bytes are gone, and in a well-formed decoder configuration record its
// fields and how many parameter sets of each kind it holds.
#include <cstdint>
#include <cstdlib>

#include "ZVAvc.h"

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

// A unit's type as the reader names it: the known ones, else unspecified.
unsigned int namedType(uint8_t header)
{
    const unsigned int type = header & 0x1F;
    return (type >= 1 && type <= 15) || type == 19 || type == 20 ? type : 0;
}

// The payload's length without the header and without the 03 of every
// 00 00 03.
size_t rbspLength(const uint8_t* nal, size_t size)
{
    const unsigned int type = size > 0 ? nal[0] & 0x1F : 0;
    const size_t header = type == 14 || type == 20 ? 4 : 1;
    size_t length = 0, zeros = 0;
    for (size_t i = header; i < size; ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        ++length;
    }
    return length;
}

void checkUnit(const boost::shared_ptr<ZVAvc::Nal_unit>& unit, const uint8_t* nal, size_t size)
{
    require(unit != nullptr);
    const uint8_t header = size > 0 ? nal[0] : 0;
    require(static_cast<unsigned int>(unit->nal_ref_idc) == ((header >> 5) & 3u));
    require(static_cast<unsigned int>(unit->nal_unit_type) == namedType(header));
    if (const ZVAvc::unhandled_nal_unit* other = dynamic_cast<const ZVAvc::unhandled_nal_unit*>(unit.get()))
        require(other->size == rbspLength(nal, size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ZVByteRange in(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
    checkUnit(ZVAvc::parse_nal_unit_common(in), data, size);
    checkUnit(ZVAvc::parse_nal_unit(in), data + (size < 4 ? size : 4), size < 4 ? 0 : size - 4);

    boost::shared_ptr<ZVAvc::DecoderConfiguration> c = ZVAvc::parseAVCDecoderConfiguration(in);
    require(c != nullptr);
    for (size_t i = 0; i < c->pictureParameterSets.size(); ++i)
        c->pictureParameterSets[i]->dump();
    // The record read again: only where every length lies inside it.
    if (size < 6)
        return 0;
    require(c->configurationVersion == data[0] && c->AVCProfileIndication == data[1] &&
            c->profile_compatibility == data[2] && c->AVCLevelIndication == data[3] &&
            c->lengthSizeMinusOne == (data[4] & 3));
    size_t pos = 6, sps = 0, pps = 0;
    const unsigned int spsCount = data[5] & 0x1F;
    for (unsigned int i = 0; i < spsCount; ++i) {
        if (pos + 2 > size || pos + 2 + ((size_t(data[pos]) << 8) | data[pos + 1]) > size)
            return 0;
        const size_t len = (size_t(data[pos]) << 8) | data[pos + 1];
        sps += len > 0 && (data[pos + 2] & 0x1F) == 7;
        pos += 2 + len;
    }
    if (pos + 1 > size)
        return 0;
    const unsigned int ppsCount = data[pos++];
    for (unsigned int i = 0; i < ppsCount; ++i) {
        if (pos + 2 > size || pos + 2 + ((size_t(data[pos]) << 8) | data[pos + 1]) > size)
            return 0;
        const size_t len = (size_t(data[pos]) << 8) | data[pos + 1];
        pps += len > 0 && (data[pos + 2] & 0x1F) == 8;
        pos += 2 + len;
    }
    require(c->sequenceParameterSets.size() == sps);
    require(c->pictureParameterSets.size() == pps);
    return 0;
}
