#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

class ZVBlock;
class ZVPropBlock;

// A request for part of one piece, in bytes (ZVBlock) or in units of an evenly
// divided piece (ZVPropBlock). Every ZVBlock orders before every ZVPropBlock;
// a byte request and a proportional request are never equal.
class ZVRequest {
public:
    // What a request counts in; fixed by its class, so a request says what it
    // is without a cast.
    enum class Kind : uint8_t { bytes, proportional };

    virtual ~ZVRequest() {}

    Kind kind() const { return m_kind; }
    bool sameType(const ZVRequest& r) const { return m_kind == r.m_kind; }
    // The request as a byte range or as units; null when it is the other kind
    // (defined in ZVBlock.h and ZVPropBlock.h).
    inline const ZVBlock* asBlock() const;
    inline const ZVPropBlock* asProp() const;

    virtual unsigned int len(unsigned int pieceLength) const = 0;
    virtual bool operator==(const ZVRequest& r) const = 0;
    virtual bool operator<(const ZVRequest& r) const = 0;
    virtual bool contains(const ZVRequest& r) const = 0;
    virtual ZVRequest* newCopy() const = 0;
    virtual std::string log() const = 0;
    virtual ZVBlock blockAtSize(unsigned int pieceLength) const = 0;
    // (start, length) in the request's own unit.
    virtual std::pair<unsigned int, unsigned int> extent() const = 0;

    static bool sameReq(const boost::shared_ptr<ZVRequest>& a, const boost::shared_ptr<ZVRequest>& b)
    {
        return *a == *b;
    }

    // ZVBlock(0, 0, 0): no request orders before it, so it bounds ranges of
    // request sets from below.
    static const boost::shared_ptr<ZVRequest> g_lowestRequest;

    unsigned int m_piece;

protected:
    ZVRequest(unsigned int piece, Kind kind) : m_piece(piece), m_kind(kind) {}

private:
    Kind m_kind;
};

// Order of every ordered container of shared requests.
struct SZVRequestOrder {
    bool operator()(const boost::shared_ptr<ZVRequest>& a, const boost::shared_ptr<ZVRequest>& b) const
    {
        return *a < *b;
    }
};
