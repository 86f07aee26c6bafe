/*
 * Compresses bytes to raw deflate data, optionally wrapped as gzip, and unpacks one complete gzip
 * member up to a size limit. Both directions give zlib window bits of -15, which means bare
 * deflate data, so the gzip header and the trailer with CRC and length are written and checked
 * here. A failure in either direction is reported as a null pointer, never as partial output.
 */
#include "ZVZStream.h"

#include <cstring>

#include <zlib.h>

namespace {

const unsigned int kBlock = 16384;
const unsigned char kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0};

enum GzipFlag {
    ZV_GZ_FHCRC = 2,
    ZV_GZ_FEXTRA = 4,
    ZV_GZ_FNAME = 8,
    ZV_GZ_FCOMMENT = 16,
    ZV_GZ_RESERVED_FROM = 32,
};

void putLE32(ZVBuf& buf, uLong v)
{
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

// Deleter of m_stream, so each reset() also frees zlib's inner state. The struct must be zeroed or
// initialised before it runs, since inflateEnd reads it.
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
        if (n < pos + 2)
            return 0;
        // The length is little-endian: bytes 05 01 mean 5 + 256 = 261 bytes to skip.
        const size_t xlen = static_cast<size_t>(p[pos]) | (static_cast<size_t>(p[pos + 1]) << 8);
        pos += 2;
        // Written as a subtraction, which cannot wrap because pos is at most n here.
        if (n - pos < xlen)
            return 0;
        pos += xlen;
    }
    // The order matters: the name comes before the comment in the header. Each ends with a NUL,
    // and pos moves to the byte after it.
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
        pos += 2;
    }
    return pos;
}

} // namespace

boost::shared_ptr<ZVBuf> ZVZStream_deflate(const ZVByteRange& data, int level, bool gzip)
{
    boost::shared_ptr<ZVBuf> out(new ZVBuf());
    if (gzip)
        out->putn(reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader);

    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return boost::shared_ptr<ZVBuf>();

    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data));
    z.avail_in = data.length;
    unsigned char block[kBlock];
    for (;;) {
        z.next_out = block;
        z.avail_out = kBlock;
        // All input is present from the start, so every call asks to finish. A completely filled
        // block means more output may follow: 40000 bytes come out as 16384, 16384 and 7232, and
        // the room left in the last block ends the loop.
        const int rc = deflate(&z, Z_FINISH);
        if (rc == Z_STREAM_ERROR) {
            deflateEnd(&z);
            return boost::shared_ptr<ZVBuf>();
        }
        out->putn(reinterpret_cast<const char*>(block), kBlock - z.avail_out);
        if (z.avail_out != 0)
            break;
    }
    deflateEnd(&z);

    if (gzip) {
        // The trailer describes the uncompressed data: its CRC first, then its length, both
        // little-endian.
        const uLong crc = crc32(crc32(0L, Z_NULL, 0),
                                reinterpret_cast<const Bytef*>(data.data), data.length);
        putLE32(*out, crc);
        putLE32(*out, data.length);
    }
    return out;
}

ZVZStream::ZVZStream(size_t maxOutput) : m_maxOutput(maxOutput), m_used(false) {}

ZVZStream::~ZVZStream() {}

boost::shared_ptr<ZVBuf> ZVZStream::inflate(const char* data, unsigned length)
{
    const boost::shared_ptr<ZVBuf> none;
    if (m_used || !data)
        return none;
    // Set before the header is looked at, so a rejected input uses up the object too.
    m_used = true;

    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    const size_t start = skipGzipHeader(p, length);
    // At least the eight trailer bytes must follow the header.
    if (start == 0 || length - start < 8)
        return none;

    m_stream.reset(new z_stream, endInflate);
    std::memset(m_stream.get(), 0, sizeof(z_stream));
    z_stream* z = m_stream.get();
    if (inflateInit2(z, -15) != Z_OK) {
        // Nothing to end: let the deleter see a stream inflateEnd accepts.
        m_stream.reset();
        return none;
    }

    boost::shared_ptr<ZVBuf> out(new ZVBuf());
    uLong crc = crc32(0L, Z_NULL, 0);
    z->next_in = const_cast<Bytef*>(p + start);
    z->avail_in = static_cast<uInt>(length - start);
    unsigned char block[kBlock];
    int rc = Z_OK;
    for (;;) {
        z->next_out = block;
        z->avail_out = kBlock;
        rc = ::inflate(z, Z_NO_FLUSH);
        if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
            m_stream.reset();
            return none;
        }
        const unsigned int produced = kBlock - z->avail_out;
        // Checked before the block is appended, so out never exceeds the limit. With a limit of
        // 20000, a first full block of 16384 is kept and a second one fails the call.
        if (out->length + static_cast<size_t>(produced) > m_maxOutput) {
            m_stream.reset();
            return none;
        }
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

    // Must be read before the reset below frees z. With 100 input bytes and 8 left unread, the
    // trailer starts at 92.
    const size_t trailerAt = length - z->avail_in;
    m_stream.reset();
    if (length - trailerAt < 8)
        return none;
    // Bytes after the eight of the trailer are ignored.
    if (readLE32(p + trailerAt) != static_cast<uint32_t>(crc) ||
        readLE32(p + trailerAt + 4) != static_cast<uint32_t>(out->length))
        return none;
    return out;
}
