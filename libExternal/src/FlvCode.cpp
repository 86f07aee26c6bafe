#include "FlvCode.h"

#include <zlib.h>

#include <cstdint>
#include <string>

namespace {

// A minimal movie, built here rather than shipped as an opaque blob: a
// 400 x 300 stage at 12 frames per second with one frame that only sets the
// background. Pages embed it for its presence; it plays nothing by itself.
const unsigned int ZV_SWF_VERSION = 9;
const int ZV_SWF_WIDTH_TWIPS = 400 * 20;
const int ZV_SWF_HEIGHT_TWIPS = 300 * 20;

class BitWriter {
public:
    void put(uint32_t value, unsigned int bits)
    {
        for (unsigned int i = bits; i-- > 0;) {
            m_acc = static_cast<uint8_t>((m_acc << 1) | ((value >> i) & 1));
            if (++m_used == 8)
                flush();
        }
    }
    void flush()
    {
        if (m_used == 0)
            return;
        m_out.push_back(static_cast<char>(m_acc << (8 - m_used)));
        m_acc = 0;
        m_used = 0;
    }
    std::string& out() { return m_out; }

private:
    std::string m_out;
    uint8_t m_acc = 0;
    unsigned int m_used = 0;
};

void putU16(std::string& s, unsigned int v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}

void putU32(std::string& s, uint32_t v)
{
    putU16(s, v & 0xFFFF);
    putU16(s, v >> 16);
}

// Short tag header: code in the top 10 bits, length (< 63) in the low 6.
void putTag(std::string& s, unsigned int code, const std::string& body)
{
    putU16(s, (code << 6) | static_cast<unsigned int>(body.size()));
    s += body;
}

std::string movieBody()
{
    // Frame size: a RECT of four signed fields of 14 bits (8000 < 2^13).
    BitWriter rect;
    const unsigned int nbits = 14;
    rect.put(nbits, 5);
    rect.put(0, nbits);
    rect.put(ZV_SWF_WIDTH_TWIPS, nbits);
    rect.put(0, nbits);
    rect.put(ZV_SWF_HEIGHT_TWIPS, nbits);
    rect.flush();

    std::string body = rect.out();
    putU16(body, 12 << 8);  // frame rate, 8.8 fixed point
    putU16(body, 1);        // frame count

    std::string attributes;
    putU32(attributes, 0);  // FileAttributes: no ActionScript 3, no network access
    putTag(body, 69, attributes);
    putTag(body, 9, std::string("\x00\x00\x00", 3));  // SetBackgroundColor: black
    putTag(body, 1, std::string());                   // ShowFrame
    putTag(body, 0, std::string());                   // End
    return body;
}

std::vector<char> buildMovie()
{
    const std::string body = movieBody();
    std::string header("CWS");
    header += static_cast<char>(ZV_SWF_VERSION);
    putU32(header, static_cast<uint32_t>(8 + body.size()));  // length before compression

    uLongf packedLen = compressBound(static_cast<uLong>(body.size()));
    std::vector<char> out(header.size() + packedLen);
    std::copy(header.begin(), header.end(), out.begin());
    if (compress2(reinterpret_cast<Bytef*>(&out[header.size()]), &packedLen,
                  reinterpret_cast<const Bytef*>(body.data()), static_cast<uLong>(body.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        return std::vector<char>();  // cannot happen with a bound-sized buffer
    out.resize(header.size() + packedLen);
    return out;
}

}  // namespace

std::vector<char> GetFlvPlayer()
{
    static const std::vector<char> movie = buildMovie();
    return movie;
}
