/*
 * Packs data as raw deflate or one gzip member, and unpacks one gzip member under an output cap.
 * Both directions give zlib negative window bits, so zlib sees only the deflate data, while the
 * gzip header and trailer are written and checked here. Output passes through a stack block into a
 * growing ZVBuf. A ZVZStream serves a single inflate call; failures return an empty pointer, and
 * m_exceeded marks the one caused by the cap.
 */
#include "ZVZStream.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

namespace {

const unsigned int BLOCK = 16384;
const unsigned char GZIP_HEADER[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0};

enum GzipFlag {
    ZV_GZ_FHCRC = 2,
    ZV_GZ_FEXTRA = 4,
    ZV_GZ_FNAME = 8,
    ZV_GZ_FCOMMENT = 16,
    ZV_GZ_RESERVED_FROM = 32,
};

void putLE32(ZVBuf& buf, uLong v)
{
    // The gzip trailer is little-endian. The mask keeps the low 32 bits where uLong is wider.
    char b[4];
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    buf.putn(b, 4);
}

uint32_t readLE32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Room for at least n more bytes, doubling so that a large member costs
// amortised constant time per byte rather than a copy per growth step.
void reserveMore(ZVBuf& buf, uint32_t n)
{
    // Counts from the start of the storage, so any gap in front of data counts as used.
    const uint32_t used = static_cast<uint32_t>(buf.data - buf.storage.get()) + buf.length;
    if (buf.capacity - used < n)
        buf.makeFreeSpace(std::max(n, buf.length));
}

// Deleter for m_stream: zlib's inner state must be released before the z_stream that points to it.
void endInflate(z_stream* z)
{
    inflateEnd(z);
    delete z;
}

// Offset of the first deflate byte after the header, or 0 when the header is
// not one we accept or is cut short.
size_t skipGzipHeader(const unsigned char* p, size_t n)
{
    if (n <= 9 || p[0] != 0x1F || p[1] != 0x8B || p[2] != 0x08)
        return 0;
    const unsigned int flags = p[3];
    if (flags >= ZV_GZ_RESERVED_FROM)
        return 0;
    size_t pos = 10;
    if (flags & ZV_GZ_FEXTRA) {
        // Checked before the length bytes are read; it also keeps n - pos below from wrapping.
        if (n < pos + 2)
            return 0;
        const size_t xlen = static_cast<size_t>(p[pos]) | (static_cast<size_t>(p[pos + 1]) << 8);
        pos += 2;
        if (n - pos < xlen)
            return 0;
        pos += xlen;
    }
    // The order matters: when both are present, the name is stored before the comment. Each ends
    // with a NUL, so a header with the name "a.txt" puts the data at 10 + 5 + 1 = 16.
    for (unsigned int f : {static_cast<unsigned int>(ZV_GZ_FNAME), static_cast<unsigned int>(ZV_GZ_FCOMMENT)}) {
        if (!(flags & f))
            continue;
        const void* nul = pos < n ? std::memchr(p + pos, 0, n - pos) : nullptr;
        if (!nul)
            return 0;
        pos = static_cast<size_t>(static_cast<const unsigned char*>(nul) - p) + 1;
    }
    if (flags & ZV_GZ_FHCRC) {
        if (n < pos + 2)
            return 0;
        // The header checksum is stepped over, not verified.
        pos += 2;
    }
    return pos;
}

} // namespace

boost::shared_ptr<ZVBuf> ZVZStream_deflate(const ZVByteRange& data, int level, bool gzip)
{
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return boost::shared_ptr<ZVBuf>();

    // Leaves room for the gzip header and the 8-byte trailer, so the buffer should rarely need to
    // grow.
    const uLong bound = deflateBound(&z, data.length) + sizeof GZIP_HEADER + 8;
    boost::shared_ptr<ZVBuf> out(new ZVBuf(static_cast<uint32_t>(std::min<uLong>(bound, 0xFFFFFFF0UL)), ZVBuf::RESERVE_ONLY));
    if (gzip)
        out->putn(reinterpret_cast<const char*>(GZIP_HEADER), sizeof GZIP_HEADER);

    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data));
    z.avail_in = data.length;
    unsigned char block[BLOCK];
    for (;;) {
        z.next_out = block;
        z.avail_out = BLOCK;
        // All input is present from the start, so each call can ask to finish.
        const int rc = deflate(&z, Z_FINISH);
        if (rc == Z_STREAM_ERROR) {
            deflateEnd(&z);
            return boost::shared_ptr<ZVBuf>();
        }
        reserveMore(*out, BLOCK - z.avail_out);
        out->putn(reinterpret_cast<const char*>(block), BLOCK - z.avail_out);
        // Room left in the block means zlib had no more to write; a full block may hide further
        // output.
        if (z.avail_out != 0)
            break;
    }
    deflateEnd(&z);

    if (gzip) {
        // Checksum and length both describe the uncompressed data.
        const uLong crc = crc32(crc32(0L, Z_NULL, 0),
                                reinterpret_cast<const Bytef*>(data.data), data.length);
        putLE32(*out, crc);
        putLE32(*out, data.length);
    }
    return out;
}

// A ZVBuf holds at most 2^32 - 1 bytes.
ZVZStream::ZVZStream(size_t maxOutput)
    : m_maxOutput(std::min<size_t>(maxOutput, 0xFFFFFFF0u)), m_used(false), m_exceeded(false)
{
}

ZVZStream::~ZVZStream() {}

boost::shared_ptr<ZVBuf> ZVZStream::inflate(const char* data, unsigned length)
{
    const boost::shared_ptr<ZVBuf> none;
    // A null pointer does not use up the object; any other input does, even a bad one.
    if (m_used || !data)
        return none;
    m_used = true;

    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    const size_t start = skipGzipHeader(p, length);
    // The header never ends past length, so the subtraction cannot wrap. At least the 8-byte
    // trailer must follow.
    if (start == 0 || length - start < 8)
        return none;

    m_stream.reset(new z_stream, endInflate);
    // Null allocator fields select zlib's own, and a null state lets inflateEnd return without
    // touching anything if the init below fails.
    std::memset(m_stream.get(), 0, sizeof(z_stream));
    z_stream* z = m_stream.get();
    if (inflateInit2(z, -15) != Z_OK) {
        // Nothing to end: let the deleter see a stream inflateEnd accepts.
        m_stream.reset();
        return none;
    }

    // The trailer's length is only a hint from the sender: never reserve
    // beyond the cap or what deflate's best ratio could produce from the input.
    const uint64_t hinted = readLE32(p + length - 4);
    // 100 bytes after the header allow 100 * 1032 + 16384 = 119584 bytes at most.
    const uint64_t possible = static_cast<uint64_t>(length - start) * 1032 + BLOCK;
    const uint64_t reserve = std::min<uint64_t>(std::min<uint64_t>(hinted, possible), m_maxOutput);
    boost::shared_ptr<ZVBuf> out(new ZVBuf(static_cast<uint32_t>(std::min<uint64_t>(reserve, 0xFFFFFFF0u)),
                                           ZVBuf::RESERVE_ONLY));
    uLong crc = crc32(0L, Z_NULL, 0);
    z->next_in = const_cast<Bytef*>(p + start);
    // Includes the trailer; zlib stops by itself at the end of the deflate stream.
    z->avail_in = static_cast<uInt>(length - start);
    unsigned char block[BLOCK];
    int rc = Z_OK;
    for (;;) {
        z->next_out = block;
        z->avail_out = BLOCK;
        rc = ::inflate(z, Z_NO_FLUSH);
        if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
            m_stream.reset();
            return none;
        }
        const unsigned int produced = BLOCK - z->avail_out;
        // Tested before appending, so out never grows past the cap. The size_t sum avoids 32-bit
        // wrap-around.
        if (out->length + static_cast<size_t>(produced) > m_maxOutput) {
            m_exceeded = true;
            m_stream.reset();
            return none;
        }
        reserveMore(*out, produced);
        out->putn(reinterpret_cast<const char*>(block), produced);
        crc = crc32(crc, block, produced);
        if (rc == Z_STREAM_END)
            break;
        if (z->avail_out != 0) {
            // Input used up before the end of the deflate stream (or no
            // progress possible): the member was cut short.
            m_stream.reset();
            return none;
        }
    }

    // What zlib left unread starts with the trailer. Bytes after those eight are ignored, so a
    // second member is not unpacked.
    const size_t trailerAt = length - z->avail_in;
    m_stream.reset();
    if (length - trailerAt < 8)
        return none;
    // Only output whose checksum and length both match is handed out.
    if (readLE32(p + trailerAt) != static_cast<uint32_t>(crc) ||
        readLE32(p + trailerAt + 4) != static_cast<uint32_t>(out->length))
        return none;
    return out;
}
