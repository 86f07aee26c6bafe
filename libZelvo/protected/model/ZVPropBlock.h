#pragma once

#include "ZVBlock.h"
#include "ZVRequest.h"

// Units first..last (inclusive) of a piece divided into denominator equal
// units; used where a piece's length is not known in advance.
class ZVPropBlock : public ZVRequest {
public:
    static constexpr unsigned int WIRE_SIZE = 16;

    ZVPropBlock() : ZVRequest(0, Kind::proportional), m_denominator(1), m_first(0), m_last(0) {}
    ZVPropBlock(unsigned int piece, unsigned int denominator, unsigned int first, unsigned int last)
        : ZVRequest(piece, Kind::proportional), m_denominator(denominator), m_first(first), m_last(last) {}
    // Reads the 16-byte wire form: piece, denominator, first, last, big-endian.
    explicit ZVPropBlock(const char* wire);
    ZVPropBlock(const ZVPropBlock& other)
        : ZVRequest(other.m_piece, Kind::proportional), m_denominator(other.m_denominator), m_first(other.m_first), m_last(other.m_last)
    {
    }
    ZVPropBlock& operator=(const ZVPropBlock& other)
    {
        m_piece = other.m_piece;
        m_denominator = other.m_denominator;
        m_first = other.m_first;
        m_last = other.m_last;
        return *this;
    }

    void writeNetBuf(char* out) const;
    // A usable request: a denominator above 0 and first <= last < denominator.
    // The wire form is read unchecked; receivers refuse what fails this.
    bool isValid() const { return m_denominator != 0 && m_first <= m_last && m_last < m_denominator; }

    unsigned int len(unsigned int pieceLength) const override;
    bool operator==(const ZVRequest& r) const override;
    bool operator<(const ZVRequest& r) const override;
    bool contains(const ZVRequest& r) const override;
    ZVRequest* newCopy() const override;
    std::string log() const override;
    ZVBlock blockAtSize(unsigned int pieceLength) const override;
    std::pair<unsigned int, unsigned int> extent() const override;

    unsigned int m_denominator;
    unsigned int m_first;
    unsigned int m_last;
};

inline const ZVPropBlock* ZVRequest::asProp() const
{
    return m_kind == Kind::proportional ? static_cast<const ZVPropBlock*>(this) : nullptr;
}
