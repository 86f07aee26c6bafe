// The chunk reader takes whatever a local client sends after the handshake:
// any byte stream, cut anywhere, must be read or refused with
// ZVResultException, never crash or grow without bound.
#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>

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
    // first byte: where to cut the input in two
    const size_t cut = size ? data[0] % (size + 1) : 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ZVBufChain chain;
    try {
        chain.put(ZVByteRange(bytes.substr(0, cut)));
        parser.parse(chain);
        chain.put(ZVByteRange(bytes.substr(cut)));
        parser.parse(chain);
    } catch (const ZVResultException&) {
    }
    return 0;
}
