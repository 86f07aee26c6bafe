// H.264 parameter sets and NAL units come from received streams: the reader
// must end on any input, never read past it and never throw.
#include <cstdint>

#include "ZVAvc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ZVByteRange in(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
    boost::shared_ptr<ZVAvc::DecoderConfiguration> c = ZVAvc::parseAVCDecoderConfiguration(in);
    for (size_t i = 0; i < c->pictureParameterSets.size(); ++i)
        c->pictureParameterSets[i]->dump();
    ZVAvc::parse_nal_unit(in)->dump();
    ZVAvc::parse_nal_unit_common(in)->dump();
    return 0;
}
