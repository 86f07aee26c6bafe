// The chunk reader takes whatever a local client sends after the handshake:
// any byte stream, cut anywhere, must be read or refused as BAD with a
// reason, never throw, crash or grow without bound. Where the stream
// is cut must not matter either: the messages read (kind, chunk stream,
// time, stream id, body) and whether the stream was refused agree with a
// second reading of the same bytes in one piece.
#include <cstdint>
#include <cstdlib>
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
        seen += "invoke";
        for (size_t i = 0; i < values.size(); ++i)
            seen += " " + (values[i] ? values[i]->dump() : std::string("null"));
        seen += "\n";
        return 0;
    }
    int onFlexMessage(const std::string& action, const ZVAmf0::DataList& values) override
    {
        seen += "flex " + action + " " + std::to_string(values.size()) + "\n";
        return 0;
    }
    void onChunkSize(unsigned long size) override
    {
        seen += "chunk " + std::to_string(size) + "\n";
        m_parser->chunkSize = static_cast<uint32_t>(size);
    }
    void onWindowAckSize(uint32_t size) override { seen += "ack " + std::to_string(size) + "\n"; }
    void onPing(const ZVRtmp::Ping& p) override { message("ping", p); }
    void onVideoData(const ZVRtmp::VideoData& v) override { message("video", v); }
    void onAudioData(const ZVRtmp::AudioData& a) override { message("audio", a); }
    void onFlvTags(const ZVRtmp::FlvTags& t) override { message("flv", t); }
    void onNotify(const ZVRtmp::Notify& n) override
    {
        message("notify", n);
        // A notify reaches its handler undecoded; the handler's decoder may
        // refuse it by throwing, which the connection catches.
        ZVRtmp::Notify copy(n.chunkStreamId, n.timestamp, n.relative, n.streamId, ZVByteRange(n.body));
        try {
            copy.parse();
        } catch (const ZVResultException&) {
            seen += "notify refused\n";
        }
    }

    std::string seen;

private:
    void message(const char* kind, const ZVRtmp::Object& m)
    {
        seen += std::string(kind) + " " + std::to_string(m.chunkStreamId) + " " + std::to_string(m.timestamp) +
                (m.relative ? "+ " : " ") + std::to_string(m.streamId) + " " + m.body.str() + "\n";
    }

    ZVRtmpPacketParser*& m_parser;
};

// What a reading gave: the messages, then "refused" when it was.
std::string read(const std::string& bytes, const std::vector<size_t>& pieces)
{
    ZVRtmpPacketParser* self = 0;
    boost::shared_ptr<Sink> sink = boost::make_shared<Sink>(self);
    ZVRtmpPacketParser parser(sink);
    self = &parser;
    ZVBufChain chain;
    size_t pos = 0;
    // Nothing may be thrown: an exception ends the run as a crash.
    for (const size_t n : pieces) {
        chain.put(ZVByteRange(bytes.data() + pos, static_cast<uint32_t>(n)));
        pos += n;
        const ZVParseResult r = parser.parse(chain);
        if ((r == ZV_PARSE_BAD) != (parser.badReason() != ZV_PARSE_REASON_NONE))
            __builtin_trap();
        // However the chunk streams interleave, unfinished messages
        // hold no more than their shared bound.
        if (parser.partialBytes() > parser.maxPartialBytes)
            __builtin_trap();
        if (r == ZV_PARSE_BAD) {
            const ZVParseReason why = parser.badReason();
            if (parser.parse(chain) != ZV_PARSE_BAD || parser.badReason() != why)
                __builtin_trap();
            return sink->seen + "refused " + ZVParseReason_name(why);
        }
    }
    return sink->seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const zvfuzz::Split cut = zvfuzz::split(data, size);
    if (read(cut.bytes, cut.pieces) != read(cut.bytes, std::vector<size_t>(1, cut.bytes.size())))
        std::abort();
    return 0;
}
