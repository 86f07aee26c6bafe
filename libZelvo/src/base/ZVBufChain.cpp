/*
 * Presents a queue of shared buffers as one run of bytes without joining them. Each piece is a
 * view into a ZVBuf with an offset counted from the first byte added since construction or
 * clear(), so consuming at the front leaves the later pieces untouched. The front piece's offset
 * equals m_consumed and m_size is the sum of the piece lengths. Callers' positions count from the
 * current front; navigate turns them into a piece and an index, and the readers walk on from
 * there.
 */
#include "ZVBufChain.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include "ZVLog.h"
#include "ZVResultException.h"

const uint32_t ZVBufChain::ALL;

ZVBufChain::ZVBufChain() : eof(false), m_size(0), m_consumed(0) {}

void ZVBufChain::add(const boost::shared_ptr<ZVBuf>& buf)
{
    if (!m_pieces.empty() && m_pieces.front().offset != m_consumed)
        ZVLOG_OBJ_ERROR(this, "m_offsets.front() %llu does not match m_consumed %llu",
                        (unsigned long long)m_pieces.front().offset,
                        (unsigned long long)m_consumed);
    if (buf)
        add(buf, 0, buf->length);
}

void ZVBufChain::add(const boost::shared_ptr<ZVBuf>& buf, uint32_t begin, uint32_t length)
{
    // Empty views are never stored, so every piece covers at least one position and the walks
    // always advance.
    if (!buf || length == 0)
        return;
    // Written without begin + length, which could wrap: begin 10 and length 0xFFFFFFFF in a
    // 20-byte buffer fails because the length exceeds 10.
    if (begin > buf->length || length > buf->length - begin)
        ZV_THROW("view outside the buffer", ZV_FAILURE);
    if (length > std::numeric_limits<uint32_t>::max() - m_size)
        ZV_THROW("chain too large", ZV_FAILURE);
    Piece p;
    p.buf = buf;
    p.begin = begin;
    p.length = length;
    // An empty chain continues at m_consumed, so offsets keep rising after everything has been
    // consumed.
    p.offset = m_pieces.empty() ? m_consumed
                                : m_pieces.back().offset + m_pieces.back().length;
    m_pieces.push_back(p);
    m_size += p.length;
}

void ZVBufChain::add(const ZVBufChain& other)
{
    // Copy the views first: other may be this chain.
    const Pieces views(other.m_pieces);
    uint32_t total = 0;
    for (Pieces::const_iterator it = views.begin(); it != views.end(); ++it)
        total += it->length;
    // Checked before the first piece is added, so an oversized chain is refused as a whole.
    if (total > std::numeric_limits<uint32_t>::max() - m_size)
        ZV_THROW("chain too large", ZV_FAILURE);
    for (Pieces::const_iterator it = views.begin(); it != views.end(); ++it) {
        // Only the part the other chain still holds is shared; what it has
        // consumed of a front buffer is not ours.
        Piece p = *it;
        p.offset = m_pieces.empty() ? m_consumed
                                    : m_pieces.back().offset + m_pieces.back().length;
        m_pieces.push_back(p);
        m_size += p.length;
    }
}

// Copies the bytes into a buffer of its own, so the caller's memory need not outlive the call.
void ZVBufChain::put(const ZVByteRange& bytes)
{
    if (bytes.length == 0)
        return;
    add(boost::shared_ptr<ZVBuf>(new ZVBuf(bytes)));
}

void ZVBufChain::clear()
{
    m_pieces.clear();
    m_size = 0;
    m_consumed = 0;
}

// A position at or past the end gives m_pieces.end() and 0, so the caller must check before using
// the piece.
void ZVBufChain::navigate(uint32_t pos, Pieces::const_iterator* piece, uint32_t* within) const
{
    if (pos >= m_size) {
        *piece = m_pieces.end();
        *within = 0;
        return;
    }
    const Pieces::const_iterator first = m_pieces.begin();
    if (pos < first->length) {          // the usual case: parsers read near the front
        *piece = first;
        *within = pos;
        return;
    }
    // Say 3 bytes of a 5-byte piece are consumed and a 7-byte piece follows: the offsets are 3 and
    // 5. Position 4 is absolute 7, no piece starts later, and stepping back from the end gives the
    // second piece at index 2.
    const uint64_t abs = m_consumed + pos;
    // Last piece whose start is at or before abs.
    Pieces::const_iterator it = std::upper_bound(
        first, m_pieces.end(), abs,
        [](uint64_t a, const Piece& p) { return a < p.offset; });
    // Cannot step before the first piece, whose offset is m_consumed and so at most abs.
    --it;
    *piece = it;
    *within = static_cast<uint32_t>(abs - it->offset);
}

char ZVBufChain::at(uint32_t pos) const
{
    if (pos >= m_size)
        ZV_THROW("out of bounds", ZV_FAILURE);
    Pieces::const_iterator it;
    uint32_t within;
    navigate(pos, &it, &within);
    return it->bytes()[within];
}

// Copies up to n bytes into a new buffer. The count is cut to what the chain holds, so the result
// may be shorter or empty, and the chain itself is unchanged.
boost::shared_ptr<ZVBuf> ZVBufChain::buf(uint32_t pos, uint32_t n) const
{
    const uint32_t count = pos >= m_size ? 0 : std::min(n, m_size - pos);
    boost::shared_ptr<ZVBuf> out(new ZVBuf(count, ZVBuf::RESERVE_ONLY));
    Pieces::const_iterator it;
    uint32_t within;
    navigate(pos, &it, &within);
    uint32_t copied = 0;
    while (copied < count) {
        const uint32_t k = std::min(count - copied, it->length - within);
        out->putn(it->bytes() + within, k);
        copied += k;
        ++it;
        // Only the first piece is entered in the middle; the following ones are read from their
        // start.
        within = 0;
    }
    return out;
}

std::string ZVBufChain::str(uint32_t pos, uint32_t n) const
{
    const uint32_t count = pos >= m_size ? 0 : std::min(n, m_size - pos);
    std::string out;
    out.reserve(count);
    Pieces::const_iterator it;
    uint32_t within;
    navigate(pos, &it, &within);
    while (out.size() < count) {
        const uint32_t k = std::min<uint32_t>(count - static_cast<uint32_t>(out.size()),
                                              it->length - within);
        out.append(it->bytes() + within, k);
        ++it;
        within = 0;
    }
    return out;
}

// With pieces of 4 and 6 bytes, consume(5) drops the first and moves the second view on by 1,
// leaving 5 bytes and m_consumed 5 higher. A count beyond the size just empties the chain.
void ZVBufChain::consume(uint32_t n)
{
    while (!m_pieces.empty() && n > 0) {
        Piece& front = m_pieces.front();
        if (n < front.length) {
            // Move only our view: the buffer may be shared with other chains.
            front.begin += n;
            front.length -= n;
            front.offset += n;
            m_size -= n;
            m_consumed += n;
            return;
        }
        n -= front.length;
        m_size -= front.length;
        m_consumed += front.length;
        m_pieces.pop_front();
    }
}

// Offers the front buffer to f, which returns how many bytes it took. The loop goes on only while
// whole buffers are taken; a smaller count, 0 included, ends it. f must not remove pieces from
// this chain, because front is used again after the call.
void ZVBufChain::consume(const ConsumeFunc& f)
{
    while (!m_pieces.empty()) {
        Piece& front = m_pieces.front();
        if (front.begin != 0 || front.length != front.buf->length) {
            // The function sees a whole buffer, so a buffer we hold only part
            // of is offered as a copy of that part, never changed in place.
            front.buf.reset(new ZVBuf(front.bytes(), front.length));
            front.begin = 0;
        }
        unsigned long taken = f(front.buf);
        // A count above the piece's length is cut to it, which keeps m_size from wrapping.
        if (taken > front.length)
            taken = front.length;
        const uint32_t k = static_cast<uint32_t>(taken);
        m_size -= k;
        m_consumed += k;
        if (k != front.length) {
            front.begin += k;
            front.length -= k;
            front.offset += k;
            return;
        }
        m_pieces.pop_front();
    }
}

boost::shared_ptr<ZVBuf> ZVBufChain::consumeBuf(uint32_t n)
{
    boost::shared_ptr<ZVBuf> out = buf(0, n);
    // Consumes what was copied, which may be less than n.
    consume(out->length);
    return out;
}

// Compares s with the bytes from the given place on, crossing into later pieces as needed; running
// out of pieces is a mismatch.
bool ZVBufChain::matchesAt(Pieces::const_iterator piece, uint32_t within,
                           const std::string& s) const
{
    size_t done = 0;
    while (done < s.size()) {
        if (piece == m_pieces.end())
            return false;
        const size_t k = std::min<size_t>(s.size() - done, piece->length - within);
        if (memcmp(piece->bytes() + within, s.data() + done, k) != 0)
            return false;
        done += k;
        ++piece;
        within = 0;
    }
    return true;
}

// Returns the position of the first match lying wholly within [from, to), or -1. An empty s
// matches at from, as long as from is not past the clamped end.
long ZVBufChain::find(const std::string& s, uint32_t from, uint32_t to) const
{
    if (to > m_size)
        to = m_size;
    if (from > to)
        return -1;
    if (s.empty())
        return from;
    if (s.size() > to - from)
        return -1;
    // With to = 10 and three characters to find, the last possible start is 7.
    const uint32_t lastStart = to - static_cast<uint32_t>(s.size());
    Pieces::const_iterator it;
    uint32_t within;
    navigate(from, &it, &within);
    uint32_t pos = from;             // chain position of bytes()[within]
    const char first = s[0];
    while (pos <= lastStart) {
        // Candidate starts in this piece, up to the last one that fits in [from, to).
        const uint32_t span = std::min(it->length - within, lastStart - pos + 1);
        const char* base = it->bytes() + within;
        const char* p = base;
        const char* stop = base + span;
        while (p < stop) {
            p = static_cast<const char*>(memchr(p, first, stop - p));
            if (!p)
                break;
            const uint32_t idx = within + static_cast<uint32_t>(p - base);
            // memchr finds only the first character within this piece; the rest may lie in later
            // ones. Looking for "bc" in pieces "ab" and "cd" hits the "b" at index 1, matchesAt
            // reads on into the second piece, and the result is 1.
            if (matchesAt(it, idx, s))
                return static_cast<long>(pos + (p - base));
            ++p;
        }
        pos += span;
        ++it;
        within = 0;
    }
    return -1;
}

// The iterator carries the absolute position, m_consumed + pos, next to its place in the piece.
ZVBufChain::const_iterator ZVBufChain::iteratorAt(uint32_t pos) const
{
    Pieces::const_iterator it;
    uint32_t within;
    navigate(pos, &it, &within);
    if (it == m_pieces.end())
        return end();
    return const_iterator(it, within, m_consumed + pos);
}

// Compares up to n bytes from pos with s, lexicographically and without copying. Both pos and n
// are cut to the chain, so a range past the end compares as empty.
int ZVBufChain::compare(uint32_t pos, uint32_t n, const std::string& s) const
{
    if (pos > m_size)
        pos = m_size;
    n = std::min(n, m_size - pos);
    return ZVUtil_lexicographical_compare_3way(iteratorAt(pos), iteratorAt(pos + n),
                                               s.begin(), s.end());
}

ZVBufChain::const_iterator ZVBufChain::begin() const
{
    return const_iterator(m_pieces.begin(), 0, m_consumed);
}

// Also what iteratorAt returns for any position at or past the end, so a range built from two
// positions can end here.
ZVBufChain::const_iterator ZVBufChain::end() const
{
    return const_iterator(m_pieces.end(), 0, m_consumed + m_size);
}
