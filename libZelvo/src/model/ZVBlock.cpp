/*
 * Describes a request for a byte range inside one piece, given by piece, begin and length, and
 * lets such requests be compared, sorted, copied and logged. Comparisons first ask the other
 * request for its block form and treat a null answer as a different kind of request.
 */
#include "ZVBlock.h"

#include <sstream>

#include "ZVLog.h"

unsigned int ZVBlock::len(unsigned int) const
{
    return m_length;
}

bool ZVBlock::operator==(const ZVRequest& r) const
{
    const ZVBlock* b = r.asBlock();
    return b != nullptr && m_piece == b->m_piece && m_begin == b->m_begin && m_length == b->m_length;
}

bool ZVBlock::operator<(const ZVRequest& r) const
{
    const ZVBlock* b = r.asBlock();
    // Blocks sort ahead of requests of another kind; among themselves they go by piece, then
    // begin, then length.
    if (b == nullptr)
        return true;
    if (m_piece != b->m_piece)
        return m_piece < b->m_piece;
    if (m_begin != b->m_begin)
        return m_begin < b->m_begin;
    return m_length < b->m_length;
}

bool ZVBlock::contains(const ZVRequest& r) const
{
    const ZVBlock* b = r.asBlock();
    if (b == nullptr) {
        ZVLOG_OBJ_WARN(this, "Mixing ZVBlocks and ZVPropBlocks");
        return false;
    }
    // Ends are summed in 64 bits: a peer's begin + length may pass 2^32.
    const unsigned long long end = static_cast<unsigned long long>(m_begin) + m_length;
    const unsigned long long otherEnd = static_cast<unsigned long long>(b->m_begin) + b->m_length;
    // Equal ranges contain each other. Begin 0 with length 100 contains begin 50 with length 50,
    // as both end at 100, but not begin 50 with length 51.
    return m_piece == b->m_piece && m_begin <= b->m_begin && end >= otherEnd;
}

// The caller owns the returned object and must delete it.
ZVRequest* ZVBlock::newCopy() const
{
    return new ZVBlock(*this);
}

std::string ZVBlock::log() const
{
    std::ostringstream s;
    s << "B(" << m_piece << ", " << m_begin << ", " << m_length << ")";
    return s.str();
}

ZVBlock ZVBlock::blockAtSize(unsigned int) const
{
    return *this;
}

std::pair<unsigned int, unsigned int> ZVBlock::extent() const
{
    return std::make_pair(m_begin, m_length);
}
