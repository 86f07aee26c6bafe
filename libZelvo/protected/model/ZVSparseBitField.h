#pragma once

#include <map>

// The byte ranges of one piece received so far: disjoint, never touching,
// merged as they arrive.
class ZVSparseBitField {
public:
    ZVSparseBitField() : m_end(0), m_count(0) {}
    virtual ~ZVSparseBitField() {}

    void setRange(unsigned long long start, unsigned long long length);
    ZVSparseBitField& operator|=(const ZVSparseBitField& other);

    // start -> length
    std::map<unsigned long long, unsigned long long> m_ranges;
    // Greatest start + length ever added; 0 when empty.
    unsigned long long m_end;
    // Total length of the ranges.
    unsigned long long m_count;
};
