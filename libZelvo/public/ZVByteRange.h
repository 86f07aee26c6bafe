#pragma once
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

class ZVBuf;

// Non-owning view of bytes held elsewhere (a ZVBuf, a string, a vector).
// Valid only while that storage lives and is not re-allocated.
//
// The integer readers never read past the end: a range shorter than the
// integer gives the value of the bytes it has (and 0 when empty), so a
// parser must check the length first when short input is an error.
class ZVByteRange {
public:
    ZVByteRange() : data(0), length(0) {}
    ZVByteRange(const char* p, uint32_t n) : data(p), length(n) {}
    ZVByteRange(const ZVBuf& b);
    ZVByteRange(const std::string& s)
        : data(s.data()), length(static_cast<uint32_t>(s.size())) {}
    ZVByteRange(const std::vector<char>& v)
        : data(v.empty() ? 0 : &v[0]), length(static_cast<uint32_t>(v.size())) {}

    // An index at or past the end refers to the last byte.
    const char& operator[](uint32_t i) const;

    ZVByteRange sub(uint32_t offset, uint32_t n) const;
    // Index of the first occurrence of s starting at or after from; -1 if none.
    long find(const std::string& s, uint32_t from = 0) const;

    std::vector<char> vec() const;
    std::string toStr() const;

    uint8_t toUint8() const;
    uint16_t toUint16() const;
    uint32_t toUint32() const;
    uint64_t toUint64() const;
    uint32_t toUint32LE() const;
    double to16x16() const;

    // Bit fields, counted from the most significant bit of byte 0.
    uint32_t toUint32(uint32_t bitOffset, uint32_t bits) const;
    uint8_t toUint8(uint32_t bitOffset, uint32_t bits) const;
    bool toBool(uint32_t bitOffset) const;

    const char* data;
    uint32_t length;

private:
    uint64_t readBigEndian(uint32_t width) const;
};

std::ostream& operator<<(std::ostream& os, const ZVByteRange& r);
