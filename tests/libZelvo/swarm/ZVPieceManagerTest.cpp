/*
 * Checks which part of a piece is asked for next, and how a manager of many pieces keeps its books
 * as requests, arrivals and peers' haves come and go. Small builders make requests, layouts and
 * half-fetched pieces, and results are turned into text so that a table row can state them as one
 * string. The tests climb in layers: a single piece, then the manager that holds pieces, then the
 * strategy that picks for one peer out of a manager. Where an answer could be kept between calls,
 * it is set against one worked out afresh.
 */
#include "ZVPieceManager.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVBlock.h"
#include "ZVMetaInfo.h"
#include "ZVMetaInfoLayout.h"
#include "ZVPieceInformation.h"
#include "ZVPieceStrategy.h"
#include "ZVPropBlock.h"
#include "ZVSwarmPieceStrategy.h"

namespace ZV_UNIT_ID {

namespace {

typedef ZVPieceInformation::RequestList Reqs;

boost::shared_ptr<ZVRequest> blk(unsigned int piece, unsigned int begin, unsigned int length)
{
    return boost::shared_ptr<ZVRequest>(new ZVBlock(piece, begin, length));
}

// The 8 is the denominator that piece() sets too, so first and last count eighths of the piece.
// Both ends are inclusive: first 0, last 2 stands for three eighths.
boost::shared_ptr<ZVRequest> prop(unsigned int piece, unsigned int first, unsigned int last)
{
    return boost::shared_ptr<ZVRequest>(new ZVPropBlock(piece, 8, first, last));
}

// A null pointer becomes the text "null", so a table row can expect "nothing to ask for" in the
// same string column as a real request.
std::string show(const boost::shared_ptr<ZVRequest>& r)
{
    return r ? r->log() : "null";
}

// A layout whose piece count may still grow, as a live layout's does.
class OpenLayout : public ZVMetaInfoLayout {
public:
    // Differs from the base only in the answer of pieceCountFinal, which is what the growth test
    // and the 999 cap on availability need.
    OpenLayout(const ZVMetaInfo& mi, const boost::filesystem::wpath& dir) : ZVMetaInfoLayout(mi, dir) {}
    bool pieceCountFinal() const override { return false; }
};

struct Layouts {
    // pieces pieces of pieceLength bytes, the last one short by shortBy.
    Layouts(unsigned int pieces, unsigned int pieceLength, unsigned int shortBy = 0)
    {
        mi.m_info.m_pieceLength = pieceLength;
        mi.m_info.m_name = L"x";
        // The piece count is widened before the multiplication, so a length beyond 32 bits would
        // not wrap. With 24 pieces of 65536 and shortBy 1000, the length is 1571864 and the last
        // piece has 64536 bytes.
        mi.m_info.m_length = static_cast<unsigned long long>(pieces) * pieceLength - shortBy;
        final.reset(new ZVMetaInfoLayout(mi, boost::filesystem::wpath(L"/tmp")));
        open.reset(new OpenLayout(mi, boost::filesystem::wpath(L"/tmp")));
    }
    // Declared before the two layouts built from it, so it is constructed first and destroyed
    // last. Keep this order.
    ZVMetaInfo mi;
    std::unique_ptr<ZVMetaInfoLayout> final;
    std::unique_ptr<OpenLayout> open;
};

// Builds piece 0 by replaying requests instead of setting fields. A request listed twice in
// outstanding is started twice and so counts as held by two peers. Because the index is fixed at
// 0, tests use requests of piece 1 or 3 as foreign ones that must have no effect.
ZVPieceInformation piece(unsigned int length, const Reqs& outstanding, const Reqs& fulfilled)
{
    ZVPieceInformation info;
    info.m_piece = 0;
    info.m_length = length;
    info.m_denominator = 8;
    for (const boost::shared_ptr<ZVRequest>& r : outstanding)
        info.startedRequest(*r);
    for (const boost::shared_ptr<ZVRequest>& r : fulfilled) {
        // An arrival has to be started first, so that it moves from outstanding to arrived just as
        // a block asked of a peer does.
        info.startedRequest(*r);
        info.receivedBlock(*r);
    }
    return info;
}

// Joins the requests with single spaces in list order, so a wrong order fails as surely as a wrong
// request. An empty list gives an empty string. The proportional text leaves out the denominator,
// unlike the one NextRequestTable builds.
std::string showAll(const Reqs& reqs)
{
    std::string out;
    for (const boost::shared_ptr<ZVRequest>& r : reqs) {
        if (!out.empty())
            out += " ";
        // The proportional form's log text differs from ours: its fields.
        if (const ZVPropBlock* p = dynamic_cast<const ZVPropBlock*>(r.get()))
            out += "PB(" + std::to_string(p->m_piece) + ", " + std::to_string(p->m_first) + ", " +
                   std::to_string(p->m_last) + ")";
        else
            out += r->log();
    }
    return out;
}

// What a piece asks for when nextRequest is taken until fullyRequested.
Reqs fillOneAtATime(const ZVPieceInformation& info, uint32_t size, bool proportional, Reqs out, unsigned int count)
{
    const std::size_t before = out.size();
    // The fullyRequested check must come before nextRequest: once no gap is left, nextRequest goes
    // on to offer copies of outstanding requests, and those are not gaps.
    while (count > 0 && !info.fullyRequested(out)) {
        boost::shared_ptr<ZVRequest> r = info.nextRequest(size, proportional, out);
        // Stops on null as well, since a null entry in the list would later be dereferenced by
        // showAll.
        if (!r)
            break;
        out.push_back(r);
        --count;
    }
    Reqs added(out.begin(), out.end());
    Reqs::iterator first = added.begin();
    // Skips the entries that were passed in as pending, so that only the newly found requests are
    // returned.
    std::advance(first, before);
    return Reqs(first, added.end());
}

}  // namespace

// A piece's gaps in one go: in order, cut at size and at every span already
// asked for, arrived or pending, up to count; what a request at a time gives.
TEST(ZVPieceInformationTest, FillGapsTable)
{
    struct Case {
        const char* what;
        unsigned int length;
        Reqs outstanding, fulfilled, pending;
        unsigned int size, count;
        bool proportional;
        std::string want;
    };
    // Spans are merged before gaps are cut. In the overlap row, 0 to 20000 has arrived and 10000
    // to 40000 is outstanding, so the first free byte is 40000; one full block ends at 56384 and
    // 9152 bytes remain. The zero-length request at 20000 covers nothing but still ends a block
    // there: 16384 to 20000 gives 3616 bytes, and the rest starts afresh at 20000. A proportional
    // request takes no bytes away, and a pending block of piece 1 is ignored.
    const Case cases[] = {
        {"a fresh piece, the tail short", 40000, {}, {}, {}, 16384, 10, false,
         "B(0, 0, 16384) B(0, 16384, 16384) B(0, 32768, 7232)"},
        {"count runs out", 65536, {}, {}, {}, 16384, 2, false, "B(0, 0, 16384) B(0, 16384, 16384)"},
        {"gaps between outstanding, arrived and pending", 65536, {blk(0, 0, 16384)}, {blk(0, 32768, 16384)},
         {blk(0, 16384, 8192), blk(1, 24576, 8192)}, 16384, 10, false, "B(0, 24576, 8192) B(0, 49152, 16384)"},
        {"overlapping spans leave no gap", 65536, {blk(0, 10000, 30000)}, {blk(0, 0, 20000)}, {}, 16384, 10,
         false, "B(0, 40000, 16384) B(0, 56384, 9152)"},
        {"a gap smaller than a block", 49152, {blk(0, 0, 16384)}, {blk(0, 20000, 29152)}, {}, 16384, 10, false,
         "B(0, 16384, 3616)"},
        {"out of order spans", 65536, {blk(0, 49152, 16384), blk(0, 0, 16384)}, {}, {}, 16384, 10, false,
         "B(0, 16384, 16384) B(0, 32768, 16384)"},
        {"everything taken", 32768, {blk(0, 0, 16384)}, {blk(0, 16384, 16384)}, {}, 16384, 10, false, ""},
        {"a zero-length request is a gap of its own", 32768, {blk(0, 20000, 0)}, {}, {}, 16384, 10, false,
         "B(0, 0, 16384) B(0, 16384, 3616) B(0, 20000, 12768)"},
        {"no size", 32768, {}, {}, {}, 0, 10, false, ""},
        {"unknown length", ZVPieceInformation::UNKNOWN, {}, {}, {}, 16384, 10, false, ""},
        {"proportional", 0, {prop(0, 0, 2)}, {}, {}, 3, 10, true, "PB(0, 3, 5) PB(0, 6, 7)"},
        {"bytes beside a proportional request", 65536, {prop(0, 0, 1)}, {}, {blk(0, 0, 16384)}, 16384, 10, false,
         "B(0, 16384, 16384) B(0, 32768, 16384) B(0, 49152, 16384)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZVPieceInformation info = piece(c.length, c.outstanding, c.fulfilled);
        Reqs out = c.pending;
        // fillGaps returns how much of count is left over. Each request's text holds one opening
        // bracket, so counting them gives the number expected: a count of 10 with three requests
        // wanted must return 7.
        EXPECT_EQ(c.count - static_cast<unsigned int>(std::count_if(
                                c.want.begin(), c.want.end(), [](char ch) { return ch == '('; })),
                  info.fillGaps(c.size, c.proportional, out, c.count));
        // fillGaps appends behind the pending requests already in out, so dropping as many entries
        // from the front as were pending leaves what it added.
        Reqs added(out.begin(), out.end());
        for (std::size_t i = 0; i < c.pending.size(); ++i)
            added.pop_front();
        EXPECT_EQ(c.want, showAll(added));
        // The same gaps taken one by one must give the same list, so a change to either
        // nextRequest or fillGaps has to be matched in the other.
        EXPECT_EQ(showAll(fillOneAtATime(info, c.size, c.proportional, c.pending, c.count)), showAll(added));
    }
}

// What to ask for next inside one piece: the first gap wins; a duplicate is
// offered only when nothing is free; never a byte past the piece's end.
TEST(ZVPieceInformationTest, NextRequestTable)
{
    struct Case {
        const char* what;
        unsigned int length;
        Reqs outstanding, fulfilled, pending;
        unsigned int size;
        bool proportional;
        std::string want;
    };
    // size is an upper limit, cut by the next span or the piece's end: the middle gap from 16384
    // to 32768 yields 16384 bytes though 65536 were allowed, and a piece of 20000 with 16384
    // arrived leaves 3616. Proportional rows have length 0, as they work in eighths: after 0 to 5
    // a size of 3 yields just 6 to 7. With the whole piece arrived or pending and nothing
    // outstanding, there is nothing to copy and the result is null.
    const Case cases[] = {
        {"after outstanding and fulfilled", 1000000, {blk(0, 0, 16384)}, {blk(0, 16384, 16384)}, {}, 16384, false,
         "B(0, 32768, 16384)"},
        {"pending counts as asked", 1000000, {blk(0, 0, 16384)}, {blk(0, 16384, 16384)}, {blk(0, 32768, 16384)},
         16384, false, "B(0, 49152, 16384)"},
        {"pending of another piece is ignored", 1000000, {}, {}, {blk(1, 0, 16384)}, 16384, false,
         "B(0, 0, 16384)"},
        {"tail stops at the piece end", 20000, {}, {blk(0, 0, 16384)}, {}, 16384, false, "B(0, 16384, 3616)"},
        {"a gap in the middle", 65536, {blk(0, 0, 16384), blk(0, 32768, 32768)}, {}, {}, 65536, false,
         "B(0, 16384, 16384)"},
        {"a short piece fits one block", 1000, {}, {}, {}, 16384, false, "B(0, 0, 1000)"},
        {"everything arrived or pending", 32768, {}, {blk(0, 0, 16384)}, {blk(0, 16384, 16384)}, 16384, false,
         "null"},
        {"proportional from nothing", 0, {}, {}, {}, 3, true, "PB(0, 8, 0, 2)"},
        {"proportional after outstanding", 0, {prop(0, 0, 2)}, {}, {}, 3, true, "PB(0, 8, 3, 5)"},
        {"proportional tail", 0, {prop(0, 0, 5)}, {}, {}, 3, true, "PB(0, 8, 6, 7)"},
        {"proportional all arrived", 0, {}, {prop(0, 0, 7)}, {}, 3, true, "null"},
    };
    for (const Case& c : cases) {
        ZVPieceInformation info = piece(c.length, c.outstanding, c.fulfilled);
        const boost::shared_ptr<ZVRequest> got = info.nextRequest(c.size, c.proportional, c.pending);
        // A null result stays "null" here, because the cast below gives null for it and the text
        // is left as it is.
        std::string text = show(got);
        // The proportional form's log text differs from ours: compare fields.
        if (const ZVPropBlock* p = dynamic_cast<const ZVPropBlock*>(got.get()))
            text = "PB(" + std::to_string(p->m_piece) + ", " + std::to_string(p->m_denominator) + ", " +
                   std::to_string(p->m_first) + ", " + std::to_string(p->m_last) + ")";
        EXPECT_EQ(c.want, text) << c.what;
    }
}

// Once every byte is asked for, the request held by the fewest peers is the
// one to duplicate; pending and arrived requests never are.
TEST(ZVPieceInformationTest, DuplicatesTheLeastSharedRequest)
{
    ZVPieceInformation info = piece(49152, {blk(0, 0, 16384), blk(0, 16384, 16384), blk(0, 32768, 16384)}, {});
    // Block 0 is now held twice, blocks 1 and 2 once each. The tie between those two goes to the
    // lower offset, and with block 1 pending the choice falls to block 2.
    info.startedRequest(ZVBlock(0, 0, 16384));
    EXPECT_EQ("B(0, 16384, 16384)", show(info.nextRequest(16384, false, {})));
    EXPECT_EQ("B(0, 32768, 16384)", show(info.nextRequest(16384, false, {blk(0, 16384, 16384)})));
    EXPECT_TRUE(info.fullyRequested({}));
    // Lost requests free their bytes again, one peer at a time.
    info.lostRequest(ZVBlock(0, 16384, 16384));
    // The text is the same as before the loss, but for another reason: block 1 is now a free gap
    // and no longer a copy. The fullyRequested check that follows tells the two apart.
    EXPECT_EQ("B(0, 16384, 16384)", show(info.nextRequest(16384, false, {})));
    EXPECT_FALSE(info.fullyRequested({}));
    // A request never made is only logged.
    info.lostRequest(ZVBlock(0, 1, 1));
    // outstanding() holds one entry for each distinct request, not for each copy: block 0, though
    // held twice, and block 2 make two.
    EXPECT_EQ(2u, info.outstanding().size());
}

// A piece's spans follow every change to its requests, asked after each
// one: what is left to fill and whether all is asked for, set against a
// piece rebuilt from the same requests that was never asked before.
TEST(ZVPieceInformationTest, GapsFollowEveryChangeOfRequests)
{
    // Steps are not independent: each change is applied to the piece the previous steps left
    // behind, so inserting or reordering a row alters what the later rows must expect.
    struct Step {
        const char* what;
        std::function<void(ZVPieceInformation&)> change;
        std::string gaps;  // fillGaps with nothing pending
        std::string gapsBesideBlock0;  // with block 0 pending
    };
    // The copies matter here: block 1 is asked twice, so losing it at one peer opens no gap, as
    // the other still has it outstanding. The failed check then drops the arrived block 0 while
    // blocks 1 and 2 stay outstanding, which leaves 0 to 16384 free. When 1000 bytes of that
    // arrive, the gap shrinks to 1000 up to 16384, which is 15384 bytes, and a pending block 0
    // covers it entirely.
    const Step steps[] = {
        {"fresh", [](ZVPieceInformation&) {}, "B(0, 0, 16384) B(0, 16384, 16384) B(0, 32768, 16384)",
         "B(0, 16384, 16384) B(0, 32768, 16384)"},
        {"block 0 asked", [](ZVPieceInformation& i) { i.startedRequest(ZVBlock(0, 0, 16384)); },
         "B(0, 16384, 16384) B(0, 32768, 16384)", "B(0, 16384, 16384) B(0, 32768, 16384)"},
        {"block 1 asked", [](ZVPieceInformation& i) { i.startedRequest(ZVBlock(0, 16384, 16384)); },
         "B(0, 32768, 16384)", "B(0, 32768, 16384)"},
        {"block 0 arrived", [](ZVPieceInformation& i) { i.receivedBlock(ZVBlock(0, 0, 16384)); },
         "B(0, 32768, 16384)", "B(0, 32768, 16384)"},
        {"block 2 asked", [](ZVPieceInformation& i) { i.startedRequest(ZVBlock(0, 32768, 16384)); }, "", ""},
        {"block 1 lost", [](ZVPieceInformation& i) { i.lostRequest(ZVBlock(0, 16384, 16384)); },
         "B(0, 16384, 16384)", "B(0, 16384, 16384)"},
        {"block 1 asked twice", [](ZVPieceInformation& i) {
             i.startedRequest(ZVBlock(0, 16384, 16384));
             i.startedRequest(ZVBlock(0, 16384, 16384));
         }, "", ""},
        {"block 1 lost at one peer", [](ZVPieceInformation& i) { i.lostRequest(ZVBlock(0, 16384, 16384)); }, "", ""},
        {"the check failed", [](ZVPieceInformation& i) { i.clearArrived(); }, "B(0, 0, 16384)", ""},
        {"a proportional request beside", [](ZVPieceInformation& i) { i.startedRequest(ZVPropBlock(0, 8, 0, 1)); },
         "B(0, 0, 16384)", ""},
        {"the proportional request lost", [](ZVPieceInformation& i) { i.lostRequest(ZVPropBlock(0, 8, 0, 1)); },
         "B(0, 0, 16384)", ""},
        {"a short block arrived", [](ZVPieceInformation& i) {
             i.startedRequest(ZVBlock(0, 0, 1000));
             i.receivedBlock(ZVBlock(0, 0, 1000));
         }, "B(0, 1000, 15384)", ""},
    };
    ZVPieceInformation info = piece(49152, {}, {});
    // The second entry has block 1's offset but belongs to piece 1, so it must not cover anything
    // in piece 0.
    const Reqs block0 = {blk(0, 0, 16384), blk(1, 16384, 16384)};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change(info);
        // The entries are keyed by request, so a request held by two peers is copied once. That is
        // enough for the rebuilt piece, since gaps depend on whether a span is asked for and not
        // on how often.
        Reqs outstanding, arrived;
        for (const ZVPieceInformation::RequestCounts::value_type& e : info.outstanding())
            outstanding.push_back(e.first);
        for (const ZVPieceInformation::RequestCounts::value_type& e : info.arrived())
            arrived.push_back(e.first);
        const ZVPieceInformation fresh = piece(49152, outstanding, arrived);
        // Both lists are tried after each step on the same info, so an answer kept from an earlier
        // step, or from the other pending list, would show up as a difference from the fresh
        // piece.
        for (const Reqs& pending : {Reqs(), block0}) {
            Reqs out = pending, freshOut = pending;
            info.fillGaps(16384, false, out, 10);
            fresh.fillGaps(16384, false, freshOut, 10);
            for (std::size_t i = 0; i < pending.size(); ++i) {
                out.pop_front();
                freshOut.pop_front();
            }
            EXPECT_EQ(pending.empty() ? s.gaps : s.gapsBesideBlock0, showAll(out));
            EXPECT_EQ(showAll(freshOut), showAll(out));
            EXPECT_EQ(fresh.fullyRequested(pending), info.fullyRequested(pending));
            // Fully requested has to mean the same as no gaps to fill. With block 0 pending, an
            // empty gapsBesideBlock0 is enough even if gaps itself is not empty, as after the
            // failed check.
            EXPECT_EQ(s.gaps.empty() || (!pending.empty() && s.gapsBesideBlock0.empty()),
                      info.fullyRequested(pending));
        }
    }
}

// The copies handed out near the end skip what the asking peer already
// holds: a request outstanding at it is never offered to it again.
TEST(ZVPieceInformationTest, CopiesForAPeerSkipItsOwnRequests)
{
    // Block 0 at peers A and B, block 1 at A only, block 2 at B only.
    ZVPieceInformation info = piece(49152, {blk(0, 0, 16384), blk(0, 16384, 16384), blk(0, 32768, 16384)}, {});
    // A second start of block 0 stands for the second peer, giving counts of 2, 1 and 1.
    info.startedRequest(ZVBlock(0, 0, 16384));
    const Reqs a = {blk(0, 0, 16384), blk(0, 16384, 16384)};
    const Reqs b = {blk(0, 0, 16384), blk(0, 32768, 16384)};
    EXPECT_EQ("B(0, 16384, 16384)", show(info.nextRequest(16384, false, {}))) << "the plain pick is A's own";
    // A holds blocks 0 and 1, so block 2 is the one copy left for it. Once that is pending too,
    // the result is null; the peer's own requests are not offered as a fallback.
    EXPECT_EQ("B(0, 32768, 16384)", show(ZVPieceStrategy::nextRequestForPeer(info, a, {}, 16384, false)));
    EXPECT_EQ("B(0, 16384, 16384)", show(ZVPieceStrategy::nextRequestForPeer(info, b, {}, 16384, false)));
    EXPECT_EQ("null", show(ZVPieceStrategy::nextRequestForPeer(info, a, {blk(0, 32768, 16384)}, 16384, false)));
    // Requests of other pieces held by the peer change nothing.
    EXPECT_EQ("B(0, 32768, 16384)",
              show(ZVPieceStrategy::nextRequestForPeer(info, {blk(0, 16384, 16384), blk(3, 32768, 16384)}, {},
                                                        16384, false)));
}

TEST(ZVPieceInformationTest, FulfilledCoversOverlapsOnce)
{
    // Bytes 0 to 100 and 50 to 150 together cover 150, not 200, and 150 of 400 is 0.375.
    // Outstanding requests add nothing, and the eighths 6 to 7 give 2/8 even though the piece
    // length is 0.
    EXPECT_FLOAT_EQ(0.375f, piece(400, {}, {blk(0, 0, 100), blk(0, 50, 100)}).fulfilled());
    EXPECT_FLOAT_EQ(0.5f, piece(400, {}, {blk(0, 0, 100), blk(0, 300, 100)}).fulfilled());
    EXPECT_FLOAT_EQ(0.0f, piece(400, {blk(0, 0, 400)}, {}).fulfilled());
    EXPECT_FLOAT_EQ(0.25f, piece(0, {}, {prop(0, 6, 7)}).fulfilled());
}

// The manager's edge cases: availability, forgetting, have bookkeeping and
// the live request delay.
TEST(ZVPieceManagerTest, EdgeCaseTable)
{
    // The layout is shared by the blocks below, but a new manager is made in each, so haves and
    // completions do not carry over.
    Layouts ten(10, 16384);
    {
        ZVPieceManager pm(*ten.final, 0, 0);
        EXPECT_EQ(0u, pm.getAmountAvailableOnPeers()) << "nothing on peers";
        pm.addHave(3);
        // Availability is counted in thousandths of the pieces: one of ten is 100.
        EXPECT_EQ(100u, pm.getAmountAvailableOnPeers()) << "one of ten";
        for (unsigned int i = 0; i < 10; ++i)
            pm.addHave(i);
        EXPECT_EQ(1000u, pm.getAmountAvailableOnPeers()) << "all of a final transfer";
        EXPECT_EQ(0u, pm.getNumAbsent());
        // Piece 3 was announced once alone and once in the loop. The second have raises its count
        // but not the availability, which looks at whether a piece is held and not at how often.
        EXPECT_EQ(2u, pm.haveCount(3));
    }
    {
        ZVPieceManager pm(*ten.open, 0, 0);
        for (unsigned int i = 0; i < 10; ++i)
            pm.addHave(i);
        // While the piece count may grow, the figure is held at 999, so 1000 is kept for a layout
        // whose count is final.
        EXPECT_EQ(999u, pm.getAmountAvailableOnPeers()) << "all of a transfer that may grow";
    }
    {
        Layouts big(2000, 16384);
        ZVPieceManager pm(*big.final, 0, 0);
        // One piece of 2000 is half a thousandth, which would come out as 0 and look like nothing
        // available.
        pm.addHave(1999);
        EXPECT_EQ(1u, pm.getAmountAvailableOnPeers()) << "a sliver rounds up to 1";
    }
    {
        ZVPieceManager pm(*ten.final, 0, 0);
        pm.addHave(2);
        pm.forgetBelow(0);
        pm.forgetBelow(0xFFFFFFFFu);
        EXPECT_EQ(10u, pm.getPieces().size()) << "forgetBelow at the low mark or all ones changes nothing";
        EXPECT_EQ(1u, pm.haveCount(2));
        pm.pieceCompleted(1);
        // Drops pieces 0 to 3 with their counts and completion marks, leaving six. The one have
        // was for piece 2, so availability falls to 0, and a later have for it must not bring the
        // count back.
        pm.forgetBelow(4);
        EXPECT_EQ(4u, pm.getLowMark());
        EXPECT_EQ(0u, pm.haveCount(2));
        EXPECT_EQ(6u, pm.heldHaveCounts()) << "the counts below the mark are dropped";
        EXPECT_FALSE(pm.isPieceComplete(1)) << "completed pieces below the mark are forgotten";
        EXPECT_EQ(6u, pm.getPieces().size());
        EXPECT_EQ(0u, pm.getAmountAvailableOnPeers());
        pm.addHave(2);
        EXPECT_EQ(0u, pm.haveCount(2)) << "haves below the low mark are ignored";
    }
    {
        ZVPieceManager pm(*ten.final, 0, 0);
        boost::dynamic_bitset<> before(10), after(10);
        before[1] = before[3] = true;
        after[3] = after[4] = true;
        pm.replaceHave(boost::dynamic_bitset<>(10), before);
        // Takes the peer's old map and its new one and applies the difference: piece 1 is given
        // up, piece 4 gained, and piece 3, being in both, stays at 1 instead of being counted
        // twice.
        pm.replaceHave(before, after);
        EXPECT_EQ(0u, pm.haveCount(1));
        EXPECT_EQ(1u, pm.haveCount(3));
        EXPECT_EQ(1u, pm.haveCount(4));
        pm.removeHave(after);
        EXPECT_EQ(0u, pm.getAmountAvailableOnPeers());
        pm.removeHave(3);
        EXPECT_EQ(0u, pm.haveCount(3)) << "a count never drops below 0";
    }
    {
        ZVPieceManager pm(*ten.final, 0, 0);
        boost::dynamic_bitset<> have(10);
        have[5] = true;
        EXPECT_TRUE(pm.isInterested(have));
        pm.pieceCompleted(5);
        EXPECT_FALSE(pm.isInterested(have));
        EXPECT_FALSE(pm.isComplete());
        // Piece 5 is completed a second time here, so completing a piece again has to be harmless.
        for (unsigned int i = 0; i < 10; ++i)
            pm.pieceCompleted(i);
        EXPECT_TRUE(pm.isComplete());
        EXPECT_TRUE(pm.getPieces().empty());
    }
    {
        ZVPieceManager pm(*ten.final, 0, 0);
        EXPECT_EQ(0u, pm.getDBlock(3, 5, 0)) << "no request delay";
        // The delay of 0 in the call before fixed piece 3's value, and the larger delay now does
        // not redraw it. That is why piece 4 is used for a real draw.
        EXPECT_EQ(0u, pm.getDBlock(3, 5, 1000)) << "the first draw is cached";
        const uint64_t d = pm.getDBlock(4, 5, 1000);
        EXPECT_LE(d, 490u);
        // The drawn value is random, so the test pins just its upper bound and that asking again
        // repeats it. All ones is the answer for a piece that must not be asked for at all.
        EXPECT_EQ(d, pm.getDBlock(4, 5, 1000));
        EXPECT_EQ(~0ULL, pm.getDBlock(6, 5, 1000)) << "not yet published";
        pm.pieceCompleted(2);
        EXPECT_EQ(~0ULL, pm.getDBlock(2, 5, 1000)) << "complete";
    }
}

// Growth after pieces completed: only indexes never tracked are added, a
// completed one never comes back, and interest follows the completed map
// across a forgotten range.
TEST(ZVPieceManagerTest, GrowthAndInterestAfterCompletion)
{
    Layouts ten(10, 16384);
    ZVPieceManager pm(*ten.open, 0, 0);
    for (unsigned int i = 0; i < 10; ++i)
        pm.pieceCompleted(i);
    EXPECT_TRUE(pm.getPieces().empty());
    pm.growPieces(12);
    ASSERT_EQ(2u, pm.getPieces().size()) << "pieces past the old end are tracked";
    // Pieces are kept in index order, so the first entry shows that growth began at 10 and did not
    // bring back the completed 0 to 9.
    EXPECT_EQ(10u, pm.getPieces().begin()->first);
    pm.pieceCompleted(11);
    pm.addHave(11);
    // Growing to the size already reached changes nothing: piece 10 stays the one tracked piece,
    // and the have counted for 11 survives.
    pm.growPieces(12);
    EXPECT_EQ(1u, pm.getPieces().size()) << "a completed piece is not tracked again";
    EXPECT_EQ(1u, pm.haveCount(11));
    boost::dynamic_bitset<> have(12);
    have[11] = true;
    EXPECT_FALSE(pm.isInterested(have));
    have[10] = true;
    EXPECT_TRUE(pm.isInterested(have));
    boost::dynamic_bitset<> longer(20);
    // Index 15 lies beyond the 12 pieces known so far. A peer's map may be longer than ours, and a
    // piece we have no record of counts as wanted.
    longer[15] = true;
    EXPECT_TRUE(pm.isInterested(longer)) << "a piece beyond every tracked one";
    pm.forgetBelow(11);
    // Leaves piece 11 as the peer's sole piece. It is complete, and forgetting what lies below it
    // must not lose that.
    have.reset(10);
    EXPECT_FALSE(pm.isInterested(have)) << "complete above the low mark";
    pm.growPieces(14);
    EXPECT_EQ(2u, pm.getPieces().size()) << "10 forgotten, 12 and 13 added";
    EXPECT_EQ(12u, pm.getPieces().begin()->first);
}

// A seeder hears a have for every piece each leecher completes and asks
// whether it wants the peer: with a walk over its pieces per have, 2^17 of
// them would take far longer than the test's time limit.
TEST(ZVPieceManagerTest, HavesToACompleteManagerCostNoWalk)
{
    const unsigned int n = 1u << 17;
    Layouts many(n, 16384);
    ZVPieceManager pm(*many.final, 0, 0);
    // Emptying the manager first makes it the seeder of this test, so isInterested has to answer
    // no for each map the peer builds up.
    for (unsigned int i = 0; i < n; ++i)
        pm.pieceCompleted(i);
    boost::dynamic_bitset<> have(n);
    bool interested = false;
    for (unsigned int i = 0; i < n; ++i) {
        pm.addHave(i);
        have[i] = true;
        // While the answer stays false, the short circuit does not apply and isInterested runs for
        // each of the 131072 haves, which is the load the test is about.
        interested = interested || pm.isInterested(have);
    }
    EXPECT_FALSE(interested);
    // Availability follows what peers hold and is not reduced by our having completed the pieces.
    EXPECT_EQ(1000u, pm.getAmountAvailableOnPeers());
}

// A failed check throws away what arrived, so the whole piece is asked for
// again; what is still outstanding stays outstanding.
TEST(ZVPieceManagerTest, CheckFailureRefetchesThePiece)
{
    Layouts two(2, 32768);
    ZVPieceManager pm(*two.final, 0, 0);
    pm.startedRequest(ZVBlock(1, 0, 16384));
    pm.startedRequest(ZVBlock(1, 16384, 16384));
    pm.receivedBlock(ZVBlock(1, 0, 16384));
    pm.receivedBlock(ZVBlock(1, 16384, 16384));
    // Both halves of the 32768-byte piece have arrived and nothing is outstanding, so there is
    // neither a gap nor a copy to offer.
    EXPECT_EQ("null", show(pm.nextRequest(1, 16384, false, {})));
    pm.pieceCheckFailed(1);
    EXPECT_EQ("B(1, 0, 16384)", show(pm.nextRequest(1, 16384, false, {})));
    EXPECT_EQ("null", show(pm.nextRequest(7, 16384, false, {}))) << "a piece not in progress";
}

// Pieces of 1000 bytes make the budget easy to follow. A rate of 1000 allows 5 x 1000 = 5000 bytes
// ahead, which five completed pieces use up exactly; a rate of 1001 allows 5005, so 5 bytes are
// still wanted.
TEST(ZVPieceManagerTest, BurstLooksAheadFiveTimesTheRate)
{
    Layouts ten(10, 1000);
    ZVPieceManager pm(*ten.final, 0, 0);
    EXPECT_FALSE(pm.shouldBurstPiece(0, 1000)) << "not sequential";
    pm.setSequential(true);
    EXPECT_TRUE(pm.shouldBurstPiece(0, 1000));
    for (unsigned int i = 0; i < 5; ++i)
        pm.pieceCompleted(i);
    EXPECT_FALSE(pm.shouldBurstPiece(0, 1000)) << "five pieces ready use up the budget";
    EXPECT_TRUE(pm.shouldBurstPiece(0, 1001));
    // The huge rate rules out a spent budget as the reason for the refusal.
    EXPECT_FALSE(pm.shouldBurstPiece(9, 1000000)) << "the last piece is never reached";
}

// The manager keeps the pieces asked for nothing and those begun whose bytes
// have not all arrived beside the pieces themselves: after any sequence of
// requests, arrivals, losses, failed checks, completions and forgetting,
// they are what a walk of the pieces finds.
TEST(ZVPieceManagerTest, RequestIndexFollowsEveryChange)
{
    Layouts layouts(24, 65536, 1000);
    ZVPieceManager pm(*layouts.final, 0, 0);
    // A fixed seed, with a plain remainder instead of a library distribution, gives the same
    // sequence on each run and with each standard library, so a failing step number can be
    // reproduced.
    std::mt19937 rng(7);
    const auto pick = [&rng](unsigned int n) { return static_cast<unsigned int>(rng() % n); };
    const auto blockOf = [&](unsigned int p) {
        // The last piece has 64536 bytes, so its fourth block, starting at 49152, is cut to 15384.
        const unsigned int len = p == 23 ? 65536 - 1000 : 65536;
        const unsigned int begin = pick(4) * 16384;
        return ZVBlock(p, begin, std::min(16384u, len - begin));
    };
    // Mirrors what was asked for, so arrivals and losses concern blocks that were really started.
    // The same block may be in it more than once, and entries are kept when their piece is
    // completed or forgotten, so late arrivals and losses reach the manager as well.
    std::vector<ZVBlock> outstanding;
    for (int step = 0; step < 4000; ++step) {
        const unsigned int what = pick(100);
        const unsigned int p = pick(24);
        // Out of 100 draws about 40 ask, 35 deliver, 13 lose, 6 fail a check, 5 try to complete
        // and 1 forgets. While nothing is outstanding, draws meant for arrivals and losses fall
        // through to the failed check.
        if (what < 40) {
            const ZVBlock b = blockOf(p);
            pm.startedRequest(b);
            outstanding.push_back(b);
        } else if (what < 75 && !outstanding.empty()) {
            const unsigned int i = pick(static_cast<unsigned int>(outstanding.size()));
            pm.receivedBlock(outstanding[i]);
            outstanding.erase(outstanding.begin() + i);
        } else if (what < 88 && !outstanding.empty()) {
            const unsigned int i = pick(static_cast<unsigned int>(outstanding.size()));
            pm.lostRequest(outstanding[i]);
            outstanding.erase(outstanding.begin() + i);
        } else if (what < 94) {
            pm.pieceCheckFailed(p);
        } else if (what < 99) {
            const ZVPieceInformation* info = pm.findPiece(p);
            // A piece is completed only once its bytes are in; findPiece gives null for one no
            // longer tracked.
            if (info != nullptr && info->allArrived())
                pm.pieceCompleted(p);
        } else if (step > 3000) {
            pm.forgetBelow(pm.getLowMark() + 1);
        }
        std::set<uint32_t> begun;
        // Sized like the manager's own bitset because comparing two bitsets compares their lengths
        // too. The index check below keeps set() from writing past that length.
        boost::dynamic_bitset<> unrequested(pm.getUnrequested().size());
        for (const ZVPieceManager::Pieces::value_type& e : pm.getPieces()) {
            if (e.second.unrequested()) {
                ASSERT_LT(e.first, unrequested.size());
                unrequested.set(e.first);
            } else if (e.second.fulfilled() < 1.0f) {
                begun.insert(e.first);
            }
        }
        // ASSERT ends the test at the first step that differs, which names the change that broke
        // the index instead of reporting thousands of follow-on failures.
        ASSERT_EQ(unrequested, pm.getUnrequested()) << "step " << step;
        ASSERT_EQ(begun, pm.getBegun()) << "step " << step;
    }
    // Guards against a run that ends with nothing in progress, where the comparison would prove
    // little.
    EXPECT_FALSE(pm.getBegun().empty());
    EXPECT_GT(pm.getCompleted().size(), 3u);
}

// What one peer is asked for, by the states of the pieces: its own pieces
// first, then pieces begun and left, then the rarest pieces nobody asked
// for, then gaps of pieces begun elsewhere, and the last pieces' copies.
// Pieces whose bytes have all arrived, pieces complete and pieces the peer
// lacks are never asked for. Each case leaves the random picks one choice.
TEST(ZVSwarmPieceStrategyTest, PickTable)
{
    // Eight pieces of four 16 KiB blocks.
    Layouts layouts(8, 65536);
    const auto b = [](unsigned int p, unsigned int k) { return ZVBlock(p, k * 16384, 16384); };
    struct Case {
        const char* what;
        std::function<void(ZVPieceManager&)> setup;
        std::vector<unsigned int> has;  // empty: every piece
        Reqs own;
        unsigned int count;
        std::string want;
    };
    // Every piece held, all but piece 0 complete, and the named blocks of
    // piece 0 asked for.
    const auto onlyZeroLeft = [&b](std::vector<unsigned int> asked) {
        // The returned lambda outlives this call, so asked is captured by value, while b may be
        // held by reference because it lives until the end of the test.
        return [&b, asked](ZVPieceManager& pm) {
            for (unsigned int p = 0; p < 8; ++p)
                pm.addHave(p);
            for (unsigned int p = 1; p < 8; ++p)
                pm.pieceCompleted(p);
            for (unsigned int k : asked)
                pm.startedRequest(b(0, k));
        };
    };
    const auto everyHaveButRarest = [](unsigned int rarest) {
        return [rarest](ZVPieceManager& pm) {
            for (unsigned int p = 0; p < 8; ++p)
                for (int n = 0; n < (p == rarest ? 1 : 2); ++n)
                    pm.addHave(p);
        };
    };
    // Rows that ask for more than one stage can supply show the order of the stages. With blocks 0
    // and 2 of the last piece outstanding elsewhere, a count of 5 gives the gaps 1 and 3, then
    // copies of 0 and 2, and stops at four because no request is given out twice in one pick.
    const Case cases[] = {
        {"the rarest piece first", everyHaveButRarest(6), {}, {}, 4,
         "B(6, 0, 16384) B(6, 16384, 16384) B(6, 32768, 16384) B(6, 49152, 16384)"},
        {"a piece the peer lacks is skipped for the next rarest",
         [&](ZVPieceManager& pm) {
             everyHaveButRarest(6)(pm);
             pm.removeHave(2);
             pm.removeHave(2);  // piece 2 is rarer still: no peer has it
         },
         {0, 1, 3, 4, 5, 6, 7}, {}, 2, "B(6, 0, 16384) B(6, 16384, 16384)"},
        {"the peer's own piece before the rarest",
         [&](ZVPieceManager& pm) {
             // The same block is started in the manager and listed in own. That tells the strategy
             // the request is at this very peer, so the rest of piece 3 goes before the rarer
             // piece 6.
             everyHaveButRarest(6)(pm);
             pm.startedRequest(b(3, 0));
         },
         {}, {boost::shared_ptr<ZVRequest>(new ZVBlock(b(3, 0)))}, 3,
         "B(3, 16384, 16384) B(3, 32768, 16384) B(3, 49152, 16384)"},
        {"a piece begun and left before the rarest",
         [&](ZVPieceManager& pm) {
             everyHaveButRarest(6)(pm);
             // Block 1 is asked for and arrives, so piece 4 is begun with no request outstanding.
             // Its three gaps are used up first and the fourth request moves on to piece 6.
             pm.startedRequest(b(4, 1));
             pm.receivedBlock(b(4, 1));
         },
         {}, {}, 4, "B(4, 0, 16384) B(4, 32768, 16384) B(4, 49152, 16384) B(6, 0, 16384)"},
        {"every byte arrived: nothing to ask, the rarest comes next",
         [&](ZVPieceManager& pm) {
             everyHaveButRarest(6)(pm);
             for (unsigned int k = 0; k < 4; ++k) {
                 pm.startedRequest(b(4, k));
                 pm.receivedBlock(b(4, k));
             }
         },
         {}, {}, 1, "B(6, 0, 16384)"},
        {"a failed check makes the piece new again",
         [&](ZVPieceManager& pm) {
             everyHaveButRarest(6)(pm);
             for (unsigned int k = 0; k < 4; ++k) {
                 pm.startedRequest(b(6, k));
                 pm.receivedBlock(b(6, k));
             }
             pm.pieceCheckFailed(6);
         },
         {}, {}, 1, "B(6, 0, 16384)"},
        {"lost requests make the piece new again",
         [&](ZVPieceManager& pm) {
             everyHaveButRarest(6)(pm);
             // Nothing had arrived before both requests were lost, so the piece counts as
             // untouched and is again chosen as the rarest.
             pm.startedRequest(b(6, 0));
             pm.startedRequest(b(6, 2));
             pm.lostRequest(b(6, 0));
             pm.lostRequest(b(6, 2));
         },
         {}, {}, 1, "B(6, 0, 16384)"},
        {"a complete piece is never asked for",
         [&](ZVPieceManager& pm) {
             everyHaveButRarest(6)(pm);
             pm.pieceCompleted(6);
             for (unsigned int p = 0; p < 8; ++p)
                 if (p != 1 && p != 6)
                     pm.pieceCompleted(p);
         },
         {}, {}, 2, "B(1, 0, 16384) B(1, 16384, 16384)"},
        {"gaps of a piece begun elsewhere once nothing is new",
         onlyZeroLeft({0, 2}),
         {}, {}, 2, "B(0, 16384, 16384) B(0, 49152, 16384)"},
        {"then copies of what is outstanding elsewhere",
         onlyZeroLeft({0, 2}),
         {}, {}, 5, "B(0, 16384, 16384) B(0, 49152, 16384) B(0, 0, 16384) B(0, 32768, 16384)"},
        {"the last piece's requests are copied in endgame",
         [&](ZVPieceManager& pm) {
             onlyZeroLeft({0, 1, 2, 3})(pm);
             // Three of the four blocks arrive, leaving block 0 as the one request that can be
             // copied, so the count of 5 is not filled.
             pm.receivedBlock(b(0, 1));
             pm.receivedBlock(b(0, 2));
             pm.receivedBlock(b(0, 3));
         },
         {}, {}, 5, "B(0, 0, 16384)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZVPieceManager pm(*layouts.final, 0, 0);
        c.setup(pm);
        boost::dynamic_bitset<> have(8);
        // An empty list means a peer with all eight pieces, so a row cannot describe a peer that
        // has none.
        if (c.has.empty())
            have.set();
        for (unsigned int p : c.has)
            have.set(p);
        Reqs out;
        ZVSwarmPieceStrategy::pick(pm, have, c.own, 1, 16384, c.count, out);
        EXPECT_EQ(c.want, showAll(out));
    }
}

}  // namespace ZV_UNIT_ID
