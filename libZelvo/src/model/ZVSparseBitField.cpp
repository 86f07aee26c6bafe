/*
 * Holds a set of positions as a map from range start to range length, with ranges kept apart and
 * sorted. Both ways of adding go through operator|=, which also recounts m_count.
 */
#include "ZVSparseBitField.h"

#include <algorithm>

void ZVSparseBitField::setRange(unsigned long long start, unsigned long long length)
{
    ZVSparseBitField one;
    one.m_ranges[start] = length;
    one.m_end = start + length;
    one.m_count = length;
    *this |= one;
}

// Merges both sorted maps in one pass into a fresh map, which is swapped in at the end. Joining
// {0:10, 20:5} with {10:10} starts at 0, reaches 20 through the other field, then 25 through this
// one, and leaves {0:25} with a count of 25.
ZVSparseBitField& ZVSparseBitField::operator|=(const ZVSparseBitField& other)
{
    typedef std::map<unsigned long long, unsigned long long>::const_iterator It;
    std::map<unsigned long long, unsigned long long> merged;
    It a = m_ranges.begin();
    It b = other.m_ranges.begin();
    const It aEnd = m_ranges.end();
    const It bEnd = other.m_ranges.end();
    unsigned long long count = 0;
    while (a != aEnd || b != bEnd) {
        unsigned long long start;
        unsigned long long end;
        if (b == bEnd || (a != aEnd && a->first <= b->first)) {
            start = a->first;
            end = a->first + a->second;
            ++a;
        } else {
            start = b->first;
            end = b->first + b->second;
            ++b;
        }
        // Touching ranges join; this field's next range is looked at first.
        for (;;) {
            if (a != aEnd && a->first <= end) {
                end = std::max(end, a->first + a->second);
                ++a;
            } else if (b != bEnd && b->first <= end) {
                end = std::max(end, b->first + b->second);
                ++b;
            } else {
                break;
            }
        }
        // Drops empty ranges, so a zero length adds nothing to the map.
        if (end > start) {
            merged[start] = end - start;
            count += end - start;
        }
    }
    m_ranges.swap(merged);
    m_end = std::max(m_end, other.m_end);
    m_count = count;
    return *this;
}
