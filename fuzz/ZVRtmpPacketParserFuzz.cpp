// The chunk reader takes whatever a local client sends after the handshake:
// any byte stream, cut anywhere, must be read or refused with
// ZVResultException, never crash or grow without bound.
#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>

#include "ZVFuzzSplit.h"
#include "ZVRtmpPacketParser.h"
#include "ZVResultException.h"

namespace {

class Sink : public ZVRtmpPacketParserListener {
public:
    explicit Sink(ZVRtmpPacketParser*& parser) : m_parser(parser) {}
    int onInvoke(const ZVAmf0::DataList& values) override
    {
        for (size_t i = 0; i < values.size(); ++i)
            if (values[i])
                values[i]->dump();
        return 0;
    }
    int onFlexMessage(const std::string&, const ZVAmf0::DataList&) override { return 0; }
    void onChunkSize(unsigned long size) override { m_parser->chunkSize = static_cast<uint32_t>(size); }
    void onNotify(const ZVRtmp::Notify& n) override
    {
        ZVRtmp::Notify copy(n.chunkStreamId, n.timestamp, n.relative, n.streamId, ZVByteRange(n.body));
        copy.parse();
    }

private:
    ZVRtmpPacketParser*& m_parser;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZVRtmpPacketParser* self = 0;
    ZVRtmpPacketParser parser(boost::make_shared<Sink>(self));
    self = &parser;
    const zvfuzz::Split cut = zvfuzz::split(data, size);
    ZVBufChain chain;
    size_t pos = 0;
    try {
        for (const size_t n : cut.pieces) {
            chain.put(ZVByteRange(cut.bytes.data() + pos, static_cast<uint32_t>(n)));
            pos += n;
            parser.parse(chain);
            // However the chunk streams interleave, unfinished messages
            // hold no more than their shared bound.
            if (parser.partialBytes() > parser.maxPartialBytes)
                __builtin_trap();
        }
    } catch (const ZVResultException&) {
    }
    return 0;
}
