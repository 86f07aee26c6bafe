/*
 * Checks the two kinds of piece request: ZVBlock names a byte range, ZVPropBlock a run of equal
 * fractions of a piece whose size may not be known yet. blockAtSize turns the second into the
 * first once the size is at hand. Both are handled through ZVRequest pointers, so comparing,
 * ordering, copying and kind checks have to work across the two classes. Values from the wire are
 * stored unchecked, and isValid tells whether they make sense.
 */
#include "ZVRequest.h"

#include <memory>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "ZVBlock.h"
#include "ZVPropBlock.h"

namespace ZV_UNIT_ID {

TEST(ZVRequestTest, BlockContainment)
{
    // 16000 + 384 ends exactly at 16384 and still fits; one byte more does not. A proportional
    // request is not contained in a byte range, even for the same piece.
    const ZVBlock b(3, 0, 16384);
    EXPECT_TRUE(b.contains(ZVBlock(3, 16000, 384)));
    EXPECT_FALSE(b.contains(ZVBlock(3, 16000, 385)));
    EXPECT_FALSE(b.contains(ZVBlock(4, 0, 10)));
    EXPECT_FALSE(b.contains(ZVPropBlock(3, 4, 0, 0)));
    // Ends are compared in 64 bits: a huge begin + length does not wrap.
    EXPECT_FALSE(ZVBlock(1, 10, 100).contains(ZVBlock(1, 20, 0xFFFFFFF0u)));
    EXPECT_TRUE(ZVBlock(1, 0, 0xFFFFFFFFu).contains(ZVBlock(1, 0xFFFFFF00u, 0xFFu)));
}

TEST(ZVRequestTest, PropBlockArithmetic)
{
    // The arguments are piece, denominator, first and last unit, the last one included. Units 1 to
    // 2 of 4 in a 1000-byte piece run from 250 to 750.
    const ZVPropBlock p(7, 4, 1, 2);
    EXPECT_EQ(500u, p.len(1000));
    const ZVBlock b = p.blockAtSize(1000);
    EXPECT_EQ(7u, b.m_piece);
    EXPECT_EQ(250u, b.m_begin);
    EXPECT_EQ(500u, b.m_length);
    // An all-ones piece size is handed back unchanged instead of being halved.
    EXPECT_EQ(0xFFFFFFFFu, p.len(0xFFFFFFFFu));

    // Each edge is rounded down from the whole product, 1000 * u / 3, giving 0, 333, 666 and 1000.
    // Neighbours share an edge, so there is neither gap nor overlap and the last unit takes the
    // spare byte.
    const unsigned int thirds[][2] = {{0, 333}, {333, 333}, {666, 334}};
    for (unsigned int u = 0; u < 3; ++u) {
        const ZVBlock t = ZVPropBlock(1, 3, u, u).blockAtSize(1000);
        EXPECT_EQ(thirds[u][0], t.m_begin) << u;
        EXPECT_EQ(thirds[u][1], t.m_length) << u;
    }
    // Products that pass 32 bits: a 4 MiB piece in 4096 units.
    const ZVPropBlock big(0, 4096, 1000, 4095);
    EXPECT_EQ(3096u * 1024u, big.len(4u << 20));
    EXPECT_EQ(1000u * 1024u, big.blockAtSize(4u << 20).m_begin);
    EXPECT_EQ(3096u * 1024u, big.blockAtSize(4u << 20).m_length);

    // What a peer may send: denominator 0, units reversed or past the end.
    const ZVPropBlock zero(1, 0, 0, 0), reversed(1, 4, 3, 1), past(1, 4, 2, 9);
    EXPECT_FALSE(zero.isValid());
    EXPECT_FALSE(reversed.isValid());
    EXPECT_FALSE(past.isValid());
    EXPECT_TRUE(p.isValid());
    EXPECT_EQ(0u, zero.len(1000));
    EXPECT_EQ(0u, zero.blockAtSize(1000).m_length);
    EXPECT_EQ(0u, reversed.len(1000));
    EXPECT_EQ(0u, reversed.blockAtSize(1000).m_length);
    EXPECT_EQ(1000u, past.len(1000));   // never more than the piece
    // Unit 2 of 4 starts at 500, and the end is cut to the piece size, leaving 500 bytes.
    EXPECT_EQ(500u, past.blockAtSize(1000).m_length);
}

TEST(ZVRequestTest, EqualityOrderAndTypes)
{
    // These differ only in the denominator. They are not equal, yet neither sorts before the
    // other, so equality can't be derived from the order.
    const ZVPropBlock a(7, 4, 1, 2), b(7, 8, 1, 2);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(ZVBlock(1, 0, 10) == ZVPropBlock(1, 1, 0, 0));
    // The kind is compared first: a byte request sorts before a proportional one whatever their
    // numbers are.
    EXPECT_TRUE(ZVBlock(9, 9, 9) < ZVPropBlock(0, 1, 0, 0));
    EXPECT_FALSE(ZVPropBlock(0, 1, 0, 0) < ZVBlock(9, 9, 9));
    EXPECT_TRUE(ZVBlock(1, 2, 3).sameType(ZVBlock(0, 0, 0)));
    EXPECT_FALSE(ZVBlock(1, 2, 3).sameType(a));
    EXPECT_TRUE(a.sameType(b));
    EXPECT_FALSE(a.contains(b));   // different denominators
    EXPECT_TRUE(ZVPropBlock(7, 4, 0, 3).contains(a));

    // The comparator orders by the requests' values; the default order of shared pointers would
    // not. The entries go in out of order, and g_lowestRequest, B(0, 0, 0), must come out first.
    std::set<boost::shared_ptr<ZVRequest>, SZVRequestOrder> s;
    s.insert(boost::shared_ptr<ZVRequest>(new ZVPropBlock(0, 2, 0, 0)));
    s.insert(boost::shared_ptr<ZVRequest>(new ZVBlock(5, 0, 10)));
    s.insert(boost::shared_ptr<ZVRequest>(new ZVBlock(2, 0, 10)));
    s.insert(boost::shared_ptr<ZVRequest>(new ZVBlock(2, 0, 5)));
    s.insert(ZVRequest::g_lowestRequest);
    std::string order;
    for (const auto& r : s)
        order += r->log() + " ";
    EXPECT_EQ("B(0, 0, 0) B(2, 0, 5) B(2, 0, 10) B(5, 0, 10) P(0, 2, 0, 0) ", order);

    // newCopy returns a new object through a raw pointer that the caller has to delete, hence the
    // unique_ptr.
    std::unique_ptr<ZVRequest> copy(a.newCopy());
    EXPECT_TRUE(*copy == a);
    EXPECT_EQ("P(7, 4, 1, 2)", copy->log());
    EXPECT_TRUE(ZVRequest::sameReq(boost::shared_ptr<ZVRequest>(ZVBlock(1, 2, 3).newCopy()),
                                   boost::shared_ptr<ZVRequest>(new ZVBlock(1, 2, 3))));
    // The pair means different things for each kind: first and last unit here, begin and length
    // for a block.
    EXPECT_EQ(std::make_pair(1u, 2u), a.extent());
    EXPECT_EQ(std::make_pair(16u, 32u), ZVBlock(0, 16, 32).extent());
}

TEST(ZVRequestTest, PropBlockWireForm)
{
    char wire[ZVPropBlock::WIRE_SIZE];
    // Four 32-bit big-endian numbers in the order piece, denominator, first, last.
    ZVPropBlock(5, 16, 2, 9).writeNetBuf(wire);
    const unsigned char want[16] = {0, 0, 0, 5, 0, 0, 0, 16, 0, 0, 0, 2, 0, 0, 0, 9};
    EXPECT_EQ(0, std::memcmp(want, wire, 16));
    const ZVPropBlock back(wire);
    EXPECT_TRUE(back == ZVPropBlock(5, 16, 2, 9));
    // Bytes of 0x80 and above would spoil the result if they were widened as signed chars. The
    // constructor keeps even a denominator of 0, so a caller must ask isValid before relying on
    // the values.
    const unsigned char high[16] = {0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 1};
    const ZVPropBlock h(reinterpret_cast<const char*>(high));
    EXPECT_EQ(0xFFFFFFFEu, h.m_piece);
    EXPECT_EQ(0u, h.m_denominator);
    EXPECT_EQ(0x80000000u, h.m_first);
    EXPECT_FALSE(h.isValid());
}

// Callers tell the two kinds apart by the kind alone: every way a request is
// made (a peer's wire form and the copies the piece manager keeps included)
// must carry the kind of its class.
TEST(ZVRequestTest, EveryFormOfARequestSaysItsKind)
{
    char wire[ZVPropBlock::WIRE_SIZE];
    ZVPropBlock(5, 16, 2, 9).writeNetBuf(wire);
    ZVBlock assignedBlock(0, 0, 0);
    // Assigned over an existing object on purpose: assignment is one more way for the kind to get
    // lost.
    assignedBlock = ZVBlock(1, 2, 3);
    ZVPropBlock assignedProp;
    assignedProp = ZVPropBlock(1, 2, 0, 1);
    // The table below holds plain pointers, so these owners must stay alive until the loop is
    // done.
    const std::unique_ptr<ZVRequest> blockCopy(ZVBlock(4, 0, 16384).newCopy());
    const std::unique_ptr<ZVRequest> propCopy(ZVPropBlock(4, 8, 0, 7).newCopy());
    const ZVBlock copiedBlock(assignedBlock);
    const ZVPropBlock copiedProp(assignedProp), fromWire(wire), byDefault;
    struct Case {
        const char* name;
        const ZVRequest* request;
        ZVRequest::Kind want;
    };
    const Case cases[] = {
        {"block", &assignedBlock, ZVRequest::Kind::bytes},
        {"copied block", &copiedBlock, ZVRequest::Kind::bytes},
        {"block newCopy", blockCopy.get(), ZVRequest::Kind::bytes},
        {"lowest request", ZVRequest::g_lowestRequest.get(), ZVRequest::Kind::bytes},
        {"prop block", &assignedProp, ZVRequest::Kind::proportional},
        {"copied prop block", &copiedProp, ZVRequest::Kind::proportional},
        {"prop newCopy", propCopy.get(), ZVRequest::Kind::proportional},
        {"prop from the wire", &fromWire, ZVRequest::Kind::proportional},
        {"default prop block", &byDefault, ZVRequest::Kind::proportional},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.want == c.request->kind());
        const bool bytes = c.want == ZVRequest::Kind::bytes;
        // asBlock and asProp return the request's own address for the matching kind and null for
        // the other. Comparing them as void pointers checks both the kind and that it is the same
        // object.
        EXPECT_EQ(bytes ? static_cast<const void*>(c.request) : nullptr, c.request->asBlock());
        EXPECT_EQ(bytes ? nullptr : static_cast<const void*>(c.request), c.request->asProp());
        EXPECT_EQ(bytes, c.request->sameType(assignedBlock));
        EXPECT_EQ(!bytes, c.request->sameType(fromWire));
    }
}

}  // namespace ZV_UNIT_ID
