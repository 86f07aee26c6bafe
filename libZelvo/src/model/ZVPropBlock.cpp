/*
 * A request for a range of units, where a piece is divided into m_denominator equal parts and both
 * ends of the range are included. It travels as four integers, which the constructor reads and
 * writeNetBuf writes at the same offsets. Values from the wire are kept as they come, so len and
 * blockAtSize handle a zero denominator, a reversed range and units past the piece when they turn
 * units into bytes.
 */
#include "ZVPropBlock.h"

#include <algorithm>
#include <sstream>

#include "ZVLog.h"
#include "ZVUtil.h"

// Reads 16 bytes, so wire must hold at least that many.
ZVPropBlock::ZVPropBlock(const char* wire)
    : ZVRequest(ZVUtil_parseInt(wire), Kind::proportional),
      m_denominator(ZVUtil_parseInt(wire + 4)),
      m_first(ZVUtil_parseInt(wire + 8)),
      m_last(ZVUtil_parseInt(wire + 12))
{
}

void ZVPropBlock::writeNetBuf(char* out) const
{
    ZVUtil_putInt(out, 0, m_piece);
    ZVUtil_putInt(out, 4, m_denominator);
    ZVUtil_putInt(out, 8, m_first);
    ZVUtil_putInt(out, 12, m_last);
}

namespace {

// Byte position of a unit boundary, in 64 bits and never past the piece: a
// peer's units may exceed the denominator, and a denominator of 0 has no units.
unsigned long long unitOffset(unsigned long long unit, unsigned int pieceLength, unsigned int denominator)
{
    if (denominator == 0)
        return 0;
    return std::min<unsigned long long>(unit * pieceLength / denominator, pieceLength);
}

}  // namespace

// A length of 0xFFFFFFFF passes through unchanged. Otherwise the division rounds down: units 0 to
// 1 of 3 in a piece of 1000 give 666.
unsigned int ZVPropBlock::len(unsigned int pieceLength) const
{
    if (pieceLength == 0xFFFFFFFFu)
        return 0xFFFFFFFFu;
    if (m_denominator == 0 || m_last < m_first)
        return 0;
    const unsigned long long units = static_cast<unsigned long long>(m_last) - m_first + 1;
    return static_cast<unsigned int>(
        std::min<unsigned long long>(units * pieceLength / m_denominator, pieceLength));
}

bool ZVPropBlock::operator==(const ZVRequest& r) const
{
    const ZVPropBlock* p = r.asProp();
    return p != nullptr && m_piece == p->m_piece && m_denominator == p->m_denominator && m_first == p->m_first &&
           m_last == p->m_last;
}

// The denominator takes no part, so two requests can tie here and still be unequal under ==. A
// request of another kind is never greater than this one.
bool ZVPropBlock::operator<(const ZVRequest& r) const
{
    const ZVPropBlock* p = r.asProp();
    if (p == nullptr)
        return false;
    if (m_piece != p->m_piece)
        return m_piece < p->m_piece;
    if (m_first != p->m_first)
        return m_first < p->m_first;
    return m_last < p->m_last;
}

bool ZVPropBlock::contains(const ZVRequest& r) const
{
    const ZVPropBlock* p = r.asProp();
    if (p == nullptr) {
        ZVLOG_OBJ_WARN(this, "Mixing ZVBlocks and ZVPropBlocks");
        return false;
    }
    if (m_denominator != p->m_denominator) {
        ZVLOG_OBJ_WARN(this, "Mixing ZVPropBlocks with different denominators");
        return false;
    }
    return m_piece == p->m_piece && m_first <= p->m_first && m_last >= p->m_last;
}

ZVRequest* ZVPropBlock::newCopy() const
{
    return new ZVPropBlock(*this);
}

std::string ZVPropBlock::log() const
{
    std::ostringstream s;
    s << "P(" << m_piece << ", " << m_denominator << ", " << m_first << ", " << m_last << ")";
    return s.str();
}

// Rounds the two boundaries, not the length, so neighbouring ranges meet exactly. With 1000 bytes
// in 3 units, unit 1 is 333 to 666 and unit 2 is 666 to 1000.
ZVBlock ZVPropBlock::blockAtSize(unsigned int pieceLength) const
{
    const unsigned long long b = unitOffset(m_first, pieceLength, m_denominator);
    const unsigned long long e = unitOffset(static_cast<unsigned long long>(m_last) + 1, pieceLength, m_denominator);
    return ZVBlock(m_piece, static_cast<unsigned int>(b), e > b ? static_cast<unsigned int>(e - b) : 0);
}

// Start and length in units, not bytes: units 3 to 5 give (3, 3).
std::pair<unsigned int, unsigned int> ZVPropBlock::extent() const
{
    return std::make_pair(m_first, m_last - m_first + 1);
}
