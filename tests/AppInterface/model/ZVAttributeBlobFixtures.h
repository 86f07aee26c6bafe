/*
 * Builds attribute blobs as raw byte strings, so a reader can be tested without sharing its record
 * structs. The writer lays down version and count when constructed; appendRecord then chains its
 * field calls into one record of the chosen version, and the finished blob is taken from bytes.
 * Each append moves the end of the string, so the order of calls alone decides every offset.
 * Nothing ties the count to the records that follow, which lets a test claim more than it writes.
 */
#pragma once

// Attribute blobs of every version written field by field at the offsets of
// the stored form, independently of the model's record layouts.

#include <cstdint>
#include <cstring>
#include <string>

namespace zvtest {

class ZVBlobWriter {
public:
    explicit ZVBlobWriter(uint32_t version, uint32_t count) { u32(version).u32(count); }
    ZVBlobWriter& u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    ZVBlobWriter& f64(double d)
    {
        uint64_t v;
        // The double's bit pattern is copied out and then shifted, so the byte order does not
        // depend on the host: 1.5 ends in f8 3f.
        std::memcpy(&v, &d, 8);
        for (int i = 0; i < 8; ++i)
            bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    ZVBlobWriter& u8(uint8_t v)
    {
        bytes.push_back(static_cast<char>(v));
        return *this;
    }
    ZVBlobWriter& zeros(size_t n)
    {
        bytes.append(n, '\0');
        return *this;
    }
    // A text in a fixed field: its bytes, then zeros up to the width (no NUL
    // when the text fills the field).
    ZVBlobWriter& text(const std::string& t, size_t width)
    {
        bytes.append(t.substr(0, width));
        if (t.size() < width)
            bytes.append(width - t.size(), '\0');
        return *this;
    }
    ZVBlobWriter& common(uint32_t id, uint32_t dir, uint32_t up, uint32_t down, double created, double completed)
    {
        return u32(id).u32(dir).u32(up).u32(down).f64(created).f64(completed);
    }
    std::string bytes;
};

struct ZVBlobRecord {
    uint32_t id;
    uint32_t dir;
    uint32_t up;
    uint32_t down;
    double created;
    std::string counterpart;
    std::string path;
    std::string channel;
    bool keep;
    bool queued;
    bool once;
    int32_t downloads;
};

inline void appendRecord(ZVBlobWriter& w, uint32_t version, const ZVBlobRecord& r, bool older5 = false)
{
    w.common(r.id, r.dir, r.up, r.down, r.created, r.created + 1);
    switch (version) {
    case 1:
        w.text(r.counterpart, 1024);
        break;
    case 2:
        w.u8(r.once).u8(0).u8(0).text(r.counterpart, 1024).text(r.path, 260).zeros(1);
        break;
    case 3:
        w.u8(r.once).u8(0).u8(0).zeros(1).u32(static_cast<uint32_t>(r.downloads)).text(r.counterpart, 1024)
            .text(r.path, 260);
        break;
    case 4:
        // Queued is stored as 7 here and as 1 in version 5; EveryVersionReads expects 1 from both,
        // so a reader passing the number through would fail.
        w.u8(r.once).u8(0).u8(0).zeros(1).u32(static_cast<uint32_t>(r.downloads)).text(r.counterpart, 1024)
            .text(r.channel, 1024).u8(r.keep).text(r.path, 260).zeros(3).u32(r.queued ? 7 : 0).zeros(4);
        break;
    case 5:
        w.u8(r.once).u8(0).u8(0).zeros(1).u32(static_cast<uint32_t>(r.downloads)).text(r.counterpart, 4096)
            .text(r.channel, 1024).u8(r.keep).text(r.path, 260).zeros(3).u32(r.queued ? 1 : 0).zeros(4);
        // Eight nonzero bytes, so a reader stepping by 5432 would take "TAIL" for the next
        // record's id.
        if (older5)
            w.text("TAILTAIL", 8);
        break;
    }
}

} // namespace zvtest
