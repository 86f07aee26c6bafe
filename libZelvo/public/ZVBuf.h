#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include <boost/filesystem/path.hpp>
#include <boost/scoped_array.hpp>
#include "ZVResult.h"

class ZVByteRange;

// Owning, growable byte array. The contents are data[0 .. length) and are
// always followed by a NUL byte, so text contents read as a C string.
//
// Once a buffer has been handed on inside a boost::shared_ptr (to a
// ZVBufChain, a socket, another thread) the giver must not change it any
// more: other holders read it without a lock.
class ZVBuf {
public:
    // Second argument of the sized constructor.
    typedef int CreateFlag;
    static const CreateFlag RESERVE_ONLY = 0;   // room for size bytes, length 0
    static const CreateFlag SET_LENGTH = 1;     // length = size, bytes unspecified

    // Second argument of shift().
    typedef int ShrinkArg;
    static const ShrinkArg SHRINK = 0;          // may give storage back afterwards
    static const ShrinkArg NO_SHRINK = 1;       // storage stays as it is

    static const uint32_t MIN_CAPACITY = 16;
    // Below this capacity the storage doubles; above it grows in big steps.
    static const uint32_t DOUBLING_LIMIT = 1024 * 1024;
    static const uint32_t GROWTH_STEP = 64 * 1024;

    ZVBuf();
    ZVBuf(uint32_t size, CreateFlag flag);
    ZVBuf(const char* p, uint32_t n);
    explicit ZVBuf(const ZVByteRange& r);
    ZVBuf(const ZVBuf& other);
    ZVBuf& operator=(const ZVBuf& other);

    void init(uint32_t n);
    void copyFrom(const ZVBuf& other);
    void assign(const char* p, uint32_t n);

    void putn(const char* p, uint32_t n);
    void put(const char* s);
    void put(const std::string& s);
    void put(const std::vector<char>& v);
    void put(const ZVBuf& b);
    void put(const ZVByteRange& r);
    void putUint16(uint16_t v);
    void putUint32(uint32_t v);

    // 0..255 for two hexadecimal digits at s[0], s[1]; -1 otherwise.
    static int fromHex2(const char* s);
    // Appends the bytes of leading hexadecimal pairs; returns the characters used.
    uint32_t putFromHex(const std::string& hex);

    // Appends the whole file; ZV_OK or ZV_ERR_IO_ERROR.
    ZVResult readFile(const boost::filesystem::wpath& path);

    void shift(uint32_t n, ShrinkArg shrink = SHRINK);
    void shrinkBuf();
    void makeFreeSpace(uint32_t n);
    void allocateToSize(uint32_t n);

    int compare(const char* p, uint32_t n) const;
    std::string str() const;

    uint32_t capacity;
    boost::scoped_array<char> storage;   // capacity + 1 bytes
    char* data;                          // first byte of the contents, inside storage
    uint32_t length;

private:
    void terminate() { data[length] = '\0'; }
    uint32_t freeSpace() const
        { return capacity - static_cast<uint32_t>(data - storage.get()) - length; }
};

// The text of a value; for a ZVBuf, its contents up to the first NUL byte.
template <typename T> std::string ZVUtil_toStr(const T& value);
template <> std::string ZVUtil_toStr<ZVBuf>(const ZVBuf& buf);
