#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <string>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include "ZVBuf.h"
#include "ZVByteRange.h"

// Three-way comparison of two byte sequences, bytes taken as signed 8-bit
// values: -1 when the first sorts before the second (or is a proper prefix
// of it), 1 when after, 0 when equal.
template <class It1, class It2>
int ZVUtil_lexicographical_compare_3way(It1 first1, It1 last1, It2 first2, It2 last2)
{
    for (; first1 != last1 && first2 != last2; ++first1, ++first2) {
        const signed char a = static_cast<signed char>(*first1);
        const signed char b = static_cast<signed char>(*first2);
        if (a < b)
            return -1;
        if (b < a)
            return 1;
    }
    if (first1 == last1)
        return first2 == last2 ? 0 : -1;
    return 1;
}

// Byte queue of the network layer: the read and write queue of every socket
// and channel and the input of every stream parser. Producers add whole
// buffers (shared, not copied); consumers read by position, copy ranges out,
// search, and drop parsed bytes from the front.
//
// Positions count from the first unconsumed byte. Every byte also has an
// absolute 64-bit offset that keeps counting over the chain's life (until
// clear()), so an owner can tell how many bytes ever passed through it.
//
// A buffer in the chain is never written by the chain: the same buffer may
// sit in several chains (one write queue per socket of a broadcast), so
// consuming part of a buffer only moves this chain's view of it.
//
// No lock: a chain belongs to one object and is used on that object's thread.
class ZVBufChain {
public:
    // "Up to the end" for the count and end position arguments.
    static const uint32_t ALL = 0xFFFFFFFFu;

    // This chain's view of one held buffer: bytes [begin, begin + length) of
    // the buffer's contents, the first of which has absolute offset `offset`.
    // Buffers of length 0 are not held.
    struct Piece {
        boost::shared_ptr<ZVBuf> buf;
        uint32_t begin;
        uint32_t length;
        uint64_t offset;
        const char* bytes() const { return buf->data + begin; }
    };
    typedef std::deque<Piece> Pieces;

    // Forward iterator over the unconsumed bytes. Like the chain's buffer
    // list, it is invalidated by add, put, consume and clear.
    class const_iterator {
    public:
        typedef std::forward_iterator_tag iterator_category;
        typedef char value_type;
        typedef std::ptrdiff_t difference_type;
        typedef const char* pointer;
        typedef const char& reference;

        const_iterator() : m_index(0), m_abs(0) {}
        const char& operator*() const { return m_piece->bytes()[m_index]; }
        const_iterator& operator++()
        {
            ++m_abs;
            if (++m_index == m_piece->length) {
                ++m_piece;
                m_index = 0;
            }
            return *this;
        }
        const_iterator operator++(int) { const_iterator t(*this); ++*this; return t; }
        // Distance in bytes, as the chain's 32-bit positions.
        uint32_t operator-(const const_iterator& o) const
            { return static_cast<uint32_t>(m_abs - o.m_abs); }
        bool operator==(const const_iterator& o) const
            { return m_piece == o.m_piece && m_index == o.m_index; }
        bool operator!=(const const_iterator& o) const { return !(*this == o); }
        // Absolute offset of the byte under the iterator.
        uint64_t offset() const { return m_abs; }

    private:
        friend class ZVBufChain;
        const_iterator(Pieces::const_iterator piece, uint32_t index, uint64_t abs)
            : m_piece(piece), m_index(index), m_abs(abs) {}
        Pieces::const_iterator m_piece;
        uint32_t m_index;
        uint64_t m_abs;
    };

    // Takes one buffer from the front (shared with the chain) and returns how
    // many of its bytes it used, at most its length.
    typedef boost::function<unsigned long (const boost::shared_ptr<ZVBuf>&)> ConsumeFunc;

    ZVBufChain();

    void add(const boost::shared_ptr<ZVBuf>& buf);
    // Holds bytes [begin, begin + length) of buf, which must lie inside its
    // contents.
    void add(const boost::shared_ptr<ZVBuf>& buf, uint32_t begin, uint32_t length);
    void add(const ZVBufChain& other);
    void put(const ZVByteRange& bytes);
    void clear();

    uint32_t size() const { return m_size; }
    // Absolute offset of the front byte: bytes consumed since creation or clear().
    uint64_t consumed() const { return m_consumed; }
    const Pieces& buffers() const { return m_pieces; }

    // Throws ZVResultException "out of bounds" for pos >= size().
    char at(uint32_t pos) const;
    // The piece holding pos and the index inside it; end of the list for pos >= size().
    void navigate(uint32_t pos, Pieces::const_iterator* piece, uint32_t* within) const;

    // Copies of min(n, size() - pos) bytes from pos.
    boost::shared_ptr<ZVBuf> buf(uint32_t pos, uint32_t n = ALL) const;
    std::string str(uint32_t pos, uint32_t n = ALL) const;
    // Copies the first min(n, size()) bytes to out; returns the end of the output.
    template <class OutputIt> OutputIt copy(uint32_t n, OutputIt out) const;

    void consume(uint32_t n);
    void consume(const ConsumeFunc& f);
    boost::shared_ptr<ZVBuf> consumeBuf(uint32_t n);

    // Position of the first occurrence of s lying wholly inside [from, to);
    // -1 when none. An empty s is found at from.
    long find(const std::string& s, uint32_t from = 0, uint32_t to = ALL) const;
    // Three-way comparison of the bytes [pos, pos + n) with s.
    int compare(uint32_t pos, uint32_t n, const std::string& s) const;

    const_iterator begin() const;
    const_iterator end() const;

    // End-of-data mark for readers that must tell "more may come" from "this
    // is all"; the chain itself never reads or changes it (clear() keeps it).
    bool eof;

private:
    const_iterator iteratorAt(uint32_t pos) const;
    bool matchesAt(Pieces::const_iterator piece, uint32_t within, const std::string& s) const;

    uint32_t m_size;
    Pieces m_pieces;
    uint64_t m_consumed;
};

template <class OutputIt>
OutputIt ZVBufChain::copy(uint32_t n, OutputIt out) const
{
    for (Pieces::const_iterator it = m_pieces.begin(); n > 0 && it != m_pieces.end(); ++it) {
        const uint32_t k = n < it->length ? n : it->length;
        out = std::copy(it->bytes(), it->bytes() + k, out);
        n -= k;
    }
    return out;
}
