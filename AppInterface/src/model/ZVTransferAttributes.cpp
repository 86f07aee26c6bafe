/*
 * Reads a stored blob of any of the five versions into version-5 records. ZVReadTransferAttributes
 * chooses a loader by the blob's first word, the loader copies the records out after an exact
 * length check, and widenAll converts the older layouts. One last pass then drops or repairs
 * records, whatever their version. The loaders called directly do not do that pass, so their
 * records can still hold an out-of-range direction or progress.
 */
#include "ZVTransferAttributes.h"

#include <cstring>

namespace {

// The caller must have checked that 4 bytes exist at the offset. The copy avoids a misaligned read
// and takes the host's byte order.
uint32_t readU32(const std::string& blob, size_t at)
{
    uint32_t v;
    std::memcpy(&v, blob.data() + at, 4);
    return v;
}

// The records of one version: the blob's length must be exactly count
// records and the header, computed without wrap-around.
template <class T>
bool loadExact(const std::string& blob, uint32_t version, uint32_t recordSize, std::vector<T>& out)
{
    out.clear();
    // The size test comes first because it covers both header reads, at 0 and at 4.
    if (blob.size() < ZV_ATTRIBUTES_HEADER || readU32(blob, 0) != version)
        return false;
    // In 32 bits, a count of 134217728 times 1056 would wrap to 0, and a bare 8-byte header would
    // pass as that many records. The 64-bit product cannot wrap.
    uint64_t count = readU32(blob, 4);
    if (count * recordSize + ZV_ATTRIBUTES_HEADER != blob.size())
        return false;
    out.resize(count);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (count != 0)
        std::memcpy(static_cast<void*>(out.data()), blob.data() + ZV_ATTRIBUTES_HEADER, count * sizeof(T));
    return true;
}

template <size_t N>
void copyText(char (&to)[N], const char* from, size_t fromSize)
{
    // The source may lack a NUL, so the search stops at the field's size. A full 260-byte path
    // copied to a field of the same size keeps its first 259 bytes, and the zero fill ends it.
    size_t n = strnlen(from, fromSize);
    if (n >= N)
        n = N - 1;
    std::memset(to, 0, N);
    std::memcpy(to, from, n);
}

// ISO-8859-1 to UTF-8, as much as fits with its NUL, cut between characters.
void latin1ToUtf8(char (&to)[4096], const char* from, size_t fromSize)
{
    std::memset(to, 0, sizeof to);
    size_t n = strnlen(from, fromSize);
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(from[i]);
        if (c < 0x80) {
            if (o + 1 >= sizeof to)
                break;
            to[o++] = static_cast<char>(c);
        } else {
            // Both bytes and the NUL must fit, or the character is left out whole. 0xE9 becomes
            // 0xC3 0xA9. The 1024-byte sources used here give at most 2048 bytes, so they are not
            // cut.
            if (o + 2 >= sizeof to)
                break;
            to[o++] = static_cast<char>(0xC0 | (c >> 6));
            to[o++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

template <class T>
void commonFields(ZVTransferAttributes5_25& to, const T& from)
{
    // This wipes the whole record, so commonFields must run before the other fields are filled in.
    // What an older layout lacks stays zero.
    std::memset(&to, 0, sizeof to);
    to.transferId = from.transferId;
    to.direction = from.direction;
    to.uploadProgress = from.uploadProgress;
    to.downloadProgress = from.downloadProgress;
    to.created = from.created;
    to.completed = from.completed;
    // Versions 1 and 2 store no count and keep this -1; the later ones overwrite it.
    to.downloadCount = -1;
}

// Kept apart from commonFields because version 1 has none of these three fields.
template <class T>
void flags(ZVTransferAttributes5_25& to, const T& from)
{
    to.downloadedOnce = from.downloadedOnce != 0;
    to.forwarded = from.forwarded != 0;
    to.fromPlugin = from.fromPlugin != 0;
}

template <size_t N>
void terminate(char (&text)[N])
{
    text[N - 1] = '\0';
}

} // namespace

uint32_t ZVAttributeVersion(const std::string& blob)
{
    if (blob.size() < 4)
        return 0;
    uint32_t v = readU32(blob, 0);
    return (v >= 1 && v <= 5) ? v : 0;
}

bool ZVLoadAttributes(const std::string& blob, std::vector<ZVTransferAttributes>& out)
{
    return loadExact(blob, 1, sizeof(ZVTransferAttributes), out);
}

bool ZVLoadAttributes2(const std::string& blob, std::vector<ZVTransferAttributes2>& out)
{
    return loadExact(blob, 2, sizeof(ZVTransferAttributes2), out);
}

bool ZVLoadAttributes3(const std::string& blob, std::vector<ZVTransferAttributes3>& out)
{
    return loadExact(blob, 3, sizeof(ZVTransferAttributes3), out);
}

bool ZVLoadAttributes4(const std::string& blob, std::vector<ZVTransferAttributes4>& out)
{
    return loadExact(blob, 4, sizeof(ZVTransferAttributes4), out);
}

bool ZVLoadAttributes5_25(const std::string& blob, std::vector<ZVTransferAttributes5_25>& out)
{
    // The length tells the two forms apart: two records make 10872 bytes in the current form and
    // 10888 in the older. A count of 0 fits both and is accepted here.
    if (loadExact(blob, 5, sizeof(ZVTransferAttributes5_25), out))
        return true;
    // A false from loadExact does not say which test failed, so the header and version are checked
    // again before the count is read.
    if (blob.size() < ZV_ATTRIBUTES_HEADER || readU32(blob, 0) != 5)
        return false;
    uint64_t count = readU32(blob, 4);
    if (count * ZV_ATTRIBUTES5_23_SIZE + ZV_ATTRIBUTES_HEADER != blob.size())
        return false;
    // The converter writes through a bare pointer and cannot grow the vector, so the room must
    // exist first.
    out.resize(count);
    ZVLoadAttributes5_23(out.data(), reinterpret_cast<const unsigned char*>(blob.data()) + ZV_ATTRIBUTES_HEADER,
                         static_cast<uint32_t>(count));
    return true;
}

void ZVLoadAttributes5_23(ZVTransferAttributes5_25* out, const unsigned char* records, uint32_t count)
{
    // Each older record is 5440 bytes long: stepping by the newer record's
    // size would read record i 8*i bytes early.
    for (uint32_t i = 0; i < count; ++i) {
        ZVTransferAttributes5_25 older;
        // Copies 5432 bytes out of each 5440-byte step, into a local because the source bytes may
        // not be aligned.
        std::memcpy(&older, records + static_cast<size_t>(i) * ZV_ATTRIBUTES5_23_SIZE, sizeof older);
        ZVTransferAttributes5_25& to = out[i];
        commonFields(to, older);
        flags(to, older);
        to.downloadCount = older.downloadCount;
        copyText(to.counterpart, older.counterpart, sizeof older.counterpart);
        copyText(to.channelAddress, older.channelAddress, sizeof older.channelAddress);
        to.keep = older.keep != 0;
        copyText(to.path, older.path, sizeof older.path);
        to.queued = older.queued != 0;
    }
}

namespace {

// Loads the records of one older layout and widens each into the newest.
template <class Older, class Widen>
void widenAll(bool (*load)(const std::string&, std::vector<Older>&), const std::string& blob,
              std::vector<ZVTransferAttributes5_25>& read, Widen widen)
{
    std::vector<Older> v;
    // The answer can be ignored: a failed load leaves v empty, so read becomes empty too.
    load(blob, v);
    read.resize(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        widen(read[i], v[i]);
}

} // namespace

uint32_t ZVReadTransferAttributes(const std::string& blob, std::vector<ZVTransferAttributes5_25>& out,
                                  uint32_t* refused)
{
    out.clear();
    if (refused)
        *refused = 0;
    uint32_t version = ZVAttributeVersion(blob);
    // Records are gathered here first, so that out receives only those that pass the checks below.
    std::vector<ZVTransferAttributes5_25> read;
    switch (version) {
    case 1:
        widenAll(ZVLoadAttributes, blob, read, [](ZVTransferAttributes5_25& to, const ZVTransferAttributes& from) {
            commonFields(to, from);
            latin1ToUtf8(to.counterpart, from.counterpart, sizeof from.counterpart);
        });
        break;
    case 2:
        widenAll(ZVLoadAttributes2, blob, read, [](ZVTransferAttributes5_25& to, const ZVTransferAttributes2& from) {
            commonFields(to, from);
            flags(to, from);
            latin1ToUtf8(to.counterpart, from.counterpart, sizeof from.counterpart);
            copyText(to.path, from.path, sizeof from.path);
        });
        break;
    case 3:
        widenAll(ZVLoadAttributes3, blob, read, [](ZVTransferAttributes5_25& to, const ZVTransferAttributes3& from) {
            commonFields(to, from);
            flags(to, from);
            to.downloadCount = from.downloadCount;
            latin1ToUtf8(to.counterpart, from.counterpart, sizeof from.counterpart);
            copyText(to.path, from.path, sizeof from.path);
        });
        break;
    case 4:
        widenAll(ZVLoadAttributes4, blob, read, [](ZVTransferAttributes5_25& to, const ZVTransferAttributes4& from) {
            commonFields(to, from);
            flags(to, from);
            to.downloadCount = from.downloadCount;
            latin1ToUtf8(to.counterpart, from.counterpart, sizeof from.counterpart);
            copyText(to.channelAddress, from.channelAddress, sizeof from.channelAddress);
            to.keep = from.keep != 0;
            copyText(to.path, from.path, sizeof from.path);
            to.queued = from.queued != 0;
        });
        break;
    case 5:
        ZVLoadAttributes5_25(blob, read);
        break;
    default:
        return 0;
    }
    out.reserve(read.size());
    for (ZVTransferAttributes5_25& r : read) {
        // A record of no list would be owned by no container.
        if (r.direction >= 4) {
            if (refused)
                ++*refused;
            continue;
        }
        // Version-5 records in the current form are raw copies of the stored bytes, so their texts
        // may fill the field without a NUL.
        terminate(r.counterpart);
        terminate(r.channelAddress);
        terminate(r.path);
        if (r.uploadProgress > 1000)
            r.uploadProgress = 1000;
        if (r.downloadProgress > 1000)
            r.downloadProgress = 1000;
        // Raw flags can hold any value; a stored 7 becomes 1 here, as flags() already does for
        // converted records.
        r.downloadedOnce = r.downloadedOnce != 0;
        r.forwarded = r.forwarded != 0;
        r.fromPlugin = r.fromPlugin != 0;
        r.keep = r.keep != 0;
        r.queued = r.queued != 0;
        if (r.direction != 2) {
            // Channel fields mean something for channel records only.
            std::memset(r.channelAddress, 0, sizeof r.channelAddress);
            r.keep = 0;
            r.queued = 0;
        }
        out.push_back(r);
    }
    return version;
}
