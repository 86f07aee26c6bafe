/*
 * Tests a byte queue made of shared buffers, first with small fixed cases and then against a
 * std::string model under random operations. Bytes enter at the back by put or add and leave at
 * the front by consume or consumeBuf, while find, compare, at, copy, str and buf read without
 * removing. Positions passed to the reading calls count from the current front, but piece offsets
 * count from the start of the stream, so they keep growing as data is consumed. Buffers may sit on
 * several chains at once, and the tests insist that their contents stay untouched.
 */
#include "ZVBufChain.h"

#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "ZVResultException.h"

namespace ZV_UNIT_ID {

namespace {

typedef boost::shared_ptr<ZVBuf> BufPtr;

BufPtr makeBuf(const std::string& s)
{
    return BufPtr(new ZVBuf(s.data(), static_cast<uint32_t>(s.size())));
}

std::string all(const ZVBufChain& c)
{
    return std::string(c.begin(), c.end());
}

// Stream offsets of the pieces still queued, front first. Comparing the whole list also checks how
// many pieces remain.
std::vector<uint64_t> offsets(const ZVBufChain& c)
{
    std::vector<uint64_t> out;
    for (const ZVBufChain::Piece& p : c.buffers())
        out.push_back(p.offset);
    return out;
}

// Takes at most `limit` bytes in total, appending them to `out`.
struct TakeUpTo {
    std::string* out;
    unsigned long* limit;
    unsigned long operator()(const BufPtr& b) const
    {
        const unsigned long k = std::min<unsigned long>(b->length, *limit);
        out->append(b->data, k);
        *limit -= k;
        return k;
    }
};

} // namespace

TEST(ZVBufChainTest, EmptyChain)
{
    ZVBufChain c;
    EXPECT_EQ(0u, c.size());
    EXPECT_EQ(0u, c.consumed());
    EXPECT_EQ(0u, c.buf(0, ZVBufChain::ALL)->length);
    // An empty needle matches at the start even when there is nothing to search, while a real one
    // reports -1.
    EXPECT_EQ(-1, c.find("x"));
    EXPECT_EQ(0, c.find(""));
    EXPECT_TRUE(c.begin() == c.end());
    EXPECT_FALSE(c.eof);
    EXPECT_THROW(c.at(0), ZVResultException);
}

TEST(ZVBufChainTest, OffsetsFollowConsume)
{
    ZVBufChain c;
    c.put(ZVByteRange(std::string("abc")));
    c.put(ZVByteRange(std::string("defg")));
    EXPECT_EQ((std::vector<uint64_t>{0, 3}), offsets(c));
    EXPECT_EQ(7u, c.size());

    // Drops "abc" whole and two bytes of "defg". The remaining piece now starts at stream offset
    // 5, not at its original 3.
    c.consume(5);
    EXPECT_EQ((std::vector<uint64_t>{5}), offsets(c));
    EXPECT_EQ(5u, c.consumed());
    EXPECT_EQ(2u, c.size());
    EXPECT_EQ("fg", all(c));

    c.put(ZVByteRange(std::string("hi")));
    EXPECT_EQ((std::vector<uint64_t>{5, 7}), offsets(c));
    EXPECT_EQ(4u, c.end() - c.begin());

    c.consume(100);                       // more than held: only what was held counts
    EXPECT_EQ(0u, c.size());
    // 5 bytes went before and 4 were still held, so the count ends at 9 rather than 105. The next
    // piece takes its offset from this count.
    EXPECT_EQ(9u, c.consumed());
    c.put(ZVByteRange(std::string("j")));
    EXPECT_EQ((std::vector<uint64_t>{9}), offsets(c));

    c.eof = true;
    // Clearing restarts the stream offsets at 0 but leaves the eof flag as it was set.
    c.clear();
    EXPECT_EQ(0u, c.consumed());
    EXPECT_TRUE(c.eof);
    c.put(ZVByteRange(std::string("k")));
    EXPECT_EQ((std::vector<uint64_t>{0}), offsets(c));
}

TEST(ZVBufChainTest, AtThrowsPastTheEnd)
{
    ZVBufChain c;
    c.put(ZVByteRange(std::string("ab")));
    c.put(ZVByteRange(std::string("cd")));
    EXPECT_EQ('d', c.at(3));
    EXPECT_EQ('c', c.at(2));
    // Caught by hand instead of with EXPECT_THROW because the message, result code and function
    // name are checked too. Position 4 equals the size and is already out of range.
    try {
        c.at(4);
        FAIL() << "no exception";
    } catch (const ZVResultException& e) {
        EXPECT_EQ("out of bounds", e.message);
        EXPECT_EQ(ZV_FAILURE, e.result);
        EXPECT_STREQ("at", e.function);
    }
}

TEST(ZVBufChainTest, FindAcrossBuffersAndWindows)
{
    // The three pieces cover positions 0-14, 15-25 and 26-30. Both line ends are split across
    // pieces: the first "\r\n" is at 14 and 15, and the blank line's four bytes run from 23 to 26.
    ZVBufChain c;
    c.put(ZVByteRange(std::string("GET / HTTP/1.0\r")));
    c.put(ZVByteRange(std::string("\nHost: x\r\n\r")));
    c.put(ZVByteRange(std::string("\nbody")));
    EXPECT_EQ(14, c.find("\r\n"));
    EXPECT_EQ(23, c.find("\r\n\r\n"));
    EXPECT_EQ(-1, c.find("\r\n\r\n", 0, 26));   // starts inside, ends after `to`
    // The upper bound is exclusive and the whole needle must fit below it: the match ends at
    // position 26, so 27 is the smallest bound that finds it.
    EXPECT_EQ(23, c.find("\r\n\r\n", 0, 27));
    EXPECT_EQ(23, c.find("\r\n", 15));
    EXPECT_EQ(-1, c.find("body", 0, 30));
    EXPECT_EQ(27, c.find("body"));
    EXPECT_EQ(5, c.find("", 5, 5));
    // 31 is the chain's size; searching from the very end is allowed and finds nothing.
    EXPECT_EQ(-1, c.find("x", 31));

    EXPECT_EQ(0, c.compare(0, 4, "GET "));
    // When one side is a prefix of the other, the shorter one sorts first: four bytes against five
    // give -1, and against three give 1.
    EXPECT_EQ(-1, c.compare(0, 4, "GET /"));
    EXPECT_EQ(1, c.compare(0, 4, "GET"));
    EXPECT_EQ(0, c.compare(13, 4, "0\r\nH"));
    EXPECT_EQ(1, c.compare(0, 1, "A"));
    EXPECT_EQ(-1, c.compare(0, 1, "H"));

    ZVBufChain high;                     // bytes compare as signed values
    high.put(ZVByteRange(std::string("\x80")));
    EXPECT_EQ(-1, high.compare(0, 1, "A"));
}

TEST(ZVBufChainTest, ConsumeBufAndCopy)
{
    ZVBufChain c;
    c.put(ZVByteRange(std::string("abc")));
    c.put(ZVByteRange(std::string("def")));
    char out[4] = {0, 0, 0, 0};
    c.copy(4, out);
    // The copy gets no terminator, so the length has to be given here.
    EXPECT_EQ("abcd", std::string(out, 4));
    EXPECT_EQ("cde", c.str(2, 3));
    // A count beyond the end is cut to what is there, here the last two bytes.
    EXPECT_EQ("ef", c.buf(4, 100)->str());

    BufPtr front = c.consumeBuf(2);
    EXPECT_EQ("ab", front->str());
    EXPECT_EQ(4u, c.size());
    // Joins the leftover "c" with "def" into one buffer, and again stops at the end of the data.
    BufPtr rest = c.consumeBuf(100);
    EXPECT_EQ("cdef", rest->str());
    EXPECT_EQ(0u, c.size());
    EXPECT_EQ(6u, c.consumed());
}

TEST(ZVBufChainTest, ConsumeWithFunction)
{
    ZVBufChain c;
    c.put(ZVByteRange(std::string("abc")));
    c.put(ZVByteRange(std::string("defg")));
    c.put(ZVByteRange(std::string("hi")));

    std::string got;
    unsigned long limit = 5;             // takes "abc" whole, then "de" of the next
    c.consume(TakeUpTo{&got, &limit});
    EXPECT_EQ("abcde", got);
    EXPECT_EQ("fghi", all(c));
    EXPECT_EQ(5u, c.consumed());

    got.clear();
    limit = 0;                           // a function that takes nothing stops the walk
    c.consume(TakeUpTo{&got, &limit});
    EXPECT_EQ("", got);
    EXPECT_EQ(4u, c.size());

    got.clear();
    limit = 100;                         // the partly consumed front is offered from "f"
    c.consume(TakeUpTo{&got, &limit});
    EXPECT_EQ("fghi", got);
    EXPECT_EQ(0u, c.size());
    EXPECT_EQ(9u, c.consumed());
}

// One buffer queued on two chains (a broadcast to two sockets): neither
// chain's consuming may change what the other one, or the buffer's owner, sees.
TEST(ZVBufChainTest, SharedBufferIsNeverChanged)
{
    const BufPtr shared = makeBuf("0123456789");
    // Remembers the address as well as the bytes, so that a chain moving the buffer's data pointer
    // would be noticed even if the text still looked right.
    const char* const data = shared->data;
    ZVBufChain a, b;
    a.add(shared);
    b.add(shared);
    b.put(ZVByteRange(std::string("tail")));

    // Leaves the two chains at different places in the same buffer, a at 3 and b at 2. Each
    // position must therefore be kept by the chain and not in the buffer.
    a.consume(3);
    std::string got;
    unsigned long limit = 2;
    b.consume(TakeUpTo{&got, &limit});
    EXPECT_EQ("01", got);

    EXPECT_EQ(data, shared->data);
    EXPECT_EQ(10u, shared->length);
    EXPECT_EQ("0123456789", shared->str());
    EXPECT_EQ("3456789", all(a));
    EXPECT_EQ("23456789tail", all(b));

    limit = 3;                           // partial front offered as a copy, not shifted
    got.clear();
    b.consume(TakeUpTo{&got, &limit});
    EXPECT_EQ("234", got);
    EXPECT_EQ("0123456789", shared->str());
    EXPECT_EQ("3456789", all(a));

    // A chain added to another shares only what it still holds.
    ZVBufChain c;
    c.put(ZVByteRange(std::string("x")));
    c.add(a);
    EXPECT_EQ("x3456789", all(c));
    EXPECT_EQ((std::vector<uint64_t>{0, 1}), offsets(c));
    // Adding a chain to itself must append just the pieces it held at the start; a walk that also
    // met the newly appended ones would not end.
    c.add(c);
    EXPECT_EQ("x3456789x3456789", all(c));
    EXPECT_EQ("0123456789", shared->str());
}

// A view of part of a buffer: only its bytes count, offsets run on from
// the pieces before it, consuming moves the view alone, and a view that
// reaches outside the buffer is refused.
TEST(ZVBufChainTest, ViewsOfPartOfABuffer)
{
    const BufPtr shared = makeBuf("0123456789");
    ZVBufChain c;
    c.put(ZVByteRange(std::string("ab")));
    c.add(shared, 2, 5);
    c.add(shared, 9, 1);
    c.add(shared, 3, 0);
    EXPECT_EQ("ab234569", all(c));
    EXPECT_EQ(8u, c.size());
    // The views start at 2 and at 2 + 5 = 7. The empty view leaves no piece behind, so there are
    // three offsets for four additions.
    EXPECT_EQ((std::vector<uint64_t>{0, 2, 7}), offsets(c));
    c.consume(3);
    EXPECT_EQ("34569", all(c));
    std::string got;
    unsigned long limit = 2;
    c.consume(TakeUpTo{&got, &limit});
    EXPECT_EQ("34", got);
    EXPECT_EQ("569", all(c));
    EXPECT_EQ("0123456789", shared->str());
    // 8 + 3 = 11 runs past the 10 bytes, and 11 starts beyond them. Both calls must throw before
    // changing the chain, as the unchanged contents below confirm.
    EXPECT_THROW(c.add(shared, 8, 3), ZVResultException);
    EXPECT_THROW(c.add(shared, 11, 1), ZVResultException);
    EXPECT_EQ("569", all(c));
    c.add(shared, 0, 10);
    EXPECT_EQ("5690123456789", all(c));
}

// The chain against a plain string: random adds (shared and copied, some of
// them empty), consumes, finds across buffer boundaries, byte reads and copies.
TEST(ZVBufChainTest, BehavesLikeAByteString)
{
    // Four symbols make repeated and overlapping matches common, including line ends cut between
    // pieces.
    const char alphabet[] = {'a', 'b', '\r', '\n'};
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        // Seeding from the loop counter makes a failure repeatable; the trace names the seed.
        std::mt19937 rng(seed);
        ZVBufChain chain;
        std::string model;
        uint64_t consumed = 0;
        std::vector<std::pair<BufPtr, std::string> > added;
        for (int step = 0; step < 400; ++step) {
            const uint32_t size = static_cast<uint32_t>(model.size());
            const unsigned op = rng() % 9;
            if (op <= 1) {
                std::string s(rng() % 12, '\0');
                for (char& ch : s)
                    ch = alphabet[rng() % 4];
                if (op == 0) {
                    BufPtr b = makeBuf(s);
                    added.push_back(std::make_pair(b, s));
                    chain.add(b);
                    if (rng() % 4 == 0) {   // a buffer already queued, again
                        // May pick the buffer queued just above, putting it on the chain twice in
                        // a row. The expected text in the list was copied before s grows here, so
                        // it still describes a single buffer.
                        const BufPtr again = added[rng() % added.size()].first;
                        chain.add(again);
                        s += again->str();
                    }
                } else {
                    chain.put(ZVByteRange(s));
                }
                model += s;
            } else if (op == 2) {
                // Reaches up to four bytes past the end, so the cut to the held size is exercised
                // as well.
                const uint32_t n = rng() % (size + 5);
                chain.consume(n);
                const uint32_t k = std::min(n, size);
                model.erase(0, k);
                consumed += k;
            } else if (op == 3) {
                std::string got;
                unsigned long limit = rng() % (size + 5);
                chain.consume(TakeUpTo{&got, &limit});
                // Only the order and content of the taken bytes are fixed here. The model then
                // drops as many bytes as the functor really received.
                ASSERT_EQ(model.substr(0, got.size()), got);
                model.erase(0, got.size());
                consumed += got.size();
            } else if (op == 4 || op == 5) {
                // A needle taken from the model, so it often spans buffers.
                std::string needle;
                if (size > 0 && rng() % 3 != 0) {
                    const uint32_t at = rng() % size;
                    needle = model.substr(at, 1 + rng() % 5);
                } else {
                    needle = std::string(1 + rng() % 3, alphabet[rng() % 4]);
                }
                const uint32_t from = rng() % (size + 1);
                // Either open-ended or a bound between from and the size, both included; from
                // itself gives an empty window.
                const uint32_t to = rng() % 3 == 0 ? ZVBufChain::ALL
                                                   : from + rng() % (size - from + 1);
                const uint32_t end = to == ZVBufChain::ALL ? size : to;
                size_t want = model.find(needle, from);
                // The first match is the one that ends earliest, so if it crosses the bound, later
                // ones do too and -1 is the right answer.
                if (want != std::string::npos && want + needle.size() > end)
                    want = std::string::npos;
                const long expect = want == std::string::npos ? -1 : static_cast<long>(want);
                ASSERT_EQ(expect, chain.find(needle, from, to))
                    << "needle size " << needle.size() << " from " << from << " to " << to;
            } else if (op == 6) {
                if (size == 0)
                    continue;
                const uint32_t pos = rng() % size;
                ASSERT_EQ(model[pos], chain.at(pos));
                ASSERT_THROW(chain.at(size), ZVResultException);
            } else if (op == 7) {
                const uint32_t pos = rng() % (size + 1);
                const uint32_t n = rng() % 2 ? ZVBufChain::ALL : rng() % (size + 3);
                const BufPtr b = chain.buf(pos, n);
                ASSERT_EQ(model.substr(pos, n == ZVBufChain::ALL ? std::string::npos : n),
                          b->str());
                ASSERT_EQ(b->str(), chain.str(pos, n));
                // Limited to the bytes after pos, since the model's iterators below must not run
                // past its end. It may be 0, which compares two empty ranges.
                const uint32_t len = std::min<uint32_t>(rng() % 6, size - pos);
                const std::string other = rng() % 2 ? model.substr(pos, len)
                                                    : std::string(len, alphabet[rng() % 4]);
                const int want = ZVUtil_lexicographical_compare_3way(
                    model.begin() + pos, model.begin() + pos + len, other.begin(), other.end());
                ASSERT_EQ(want, chain.compare(pos, len, other));
            } else {
                const BufPtr b = chain.consumeBuf(rng() % (size + 3));
                ASSERT_EQ(model.substr(0, b->length), b->str());
                model.erase(0, b->length);
                consumed += b->length;
            }
            // Compared after each changing step, so a failure points at the operation that caused
            // it and not at a later one.
            ASSERT_EQ(model.size(), chain.size());
            ASSERT_EQ(consumed, chain.consumed());
            ASSERT_EQ(model, all(chain));
        }
        for (const auto& b : added)          // nobody changed a shared buffer
            ASSERT_EQ(b.second, b.first->str());
    }
}

}  // namespace ZV_UNIT_ID
