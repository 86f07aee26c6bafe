/*
 * Supplies the byte-counted kind of request: construction stamps the kind, and asBlock later
 * relies on that stamp to downcast.
 */
#pragma once

#include "ZVRequest.h"

// A byte range of one piece.
class ZVBlock : public ZVRequest {
public:
    ZVBlock(unsigned int piece, unsigned int begin, unsigned int length)
        : ZVRequest(piece, Kind::bytes), m_begin(begin), m_length(length) {}
    ZVBlock(const ZVBlock& other) : ZVRequest(other.m_piece, Kind::bytes), m_begin(other.m_begin), m_length(other.m_length) {}
    // Fields are copied by hand, so a new one must be added here and in the copy constructor. The
    // kind needs no copying, being bytes on both sides.
    ZVBlock& operator=(const ZVBlock& other)
    {
        m_piece = other.m_piece;
        m_begin = other.m_begin;
        m_length = other.m_length;
        return *this;
    }

    unsigned int len(unsigned int pieceLength) const override;
    bool operator==(const ZVRequest& r) const override;
    bool operator<(const ZVRequest& r) const override;
    bool contains(const ZVRequest& r) const override;
    ZVRequest* newCopy() const override;
    std::string log() const override;
    ZVBlock blockAtSize(unsigned int pieceLength) const override;
    std::pair<unsigned int, unsigned int> extent() const override;

    unsigned int m_begin;
    unsigned int m_length;
};

// Defined here because the cast needs the complete ZVBlock; callers must include this header.
inline const ZVBlock* ZVRequest::asBlock() const
{
    // Valid only while no class but ZVBlock and its descendants passes Kind::bytes.
    return m_kind == Kind::bytes ? static_cast<const ZVBlock*>(this) : nullptr;
}
