/*
 * Converts package metainfo between its bencoded form and ZVMetaInfo objects. Reading goes through
 * doParsen, which builds an element tree, lets processNode check it and fill the fields, and then
 * parses the same bytes again to hash the info dictionary. doBencode goes the other way and, for
 * an object that was read, writes the original info bytes back so that its hash stays the same.
 * The version number decides where the name is stored and how text is decoded. readToB64 joins
 * both directions to turn a package file into Base64 text.
 */
#include "ZVMetaInfo.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <set>

#include <openssl/sha.h>

#include "ZVBase64.h"
#include "ZVBencode.h"
#include "ZVFile.h"
#include "ZVLog.h"
#include "ZVResultException.h"
#include "ZVRuntime.h"
#include "ZVUtil.h"
#include "ZVZStream.h"

// The closing zero of the literal is part of the array, and checkKey compares it along with the
// text.
const char ZV_KEYCHECK_PLAINTEXT[ZV_KEYCHECK_SIZE] = "Zelvo package key check, v2.5.!";
// Listed as single characters, these 16 need no room for the closing zero that a string literal
// would bring.
const char ZV_PASSWORDCHECK_PLAINTEXT[ZV_PASSWORDCHECK_SIZE] = {'Z', 'e', 'l', 'v', 'o', ' ', 'p', 'w',
                                                                'd', ' ', 'c', 'h', 'e', 'c', 'k', '!'};
const char* const ZV_KEYCHECK_ATTRIBUTE = "_zelvo_keycheck_";
const char* const ZV_PASSWORDCHECK_ATTRIBUTE = "_zelvo_check2_";

namespace {

const char* const CREATED_BY = "Zelvo" "2.5.1.4";
// checkKey without any cipher; the value has no name of its own.
const ZVResult NO_CIPHER = static_cast<ZVResult>(-10400);

typedef boost::shared_ptr<ZVBencode::Element> ElementPtr;

std::string bytesOf(const ZVBencode::String& s)
{
    return s.str();
}

void sha1(const char* data, size_t length, ZVTorrentHash& out)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data), length, digest);
    out.set(digest);
}

// Decodes a name or path component the way the file's version asks; false
// when the bytes are not valid in that encoding.
bool decodeText(const std::string& bytes, bool utf8, bool latin1Fallback, std::wstring& out)
{
    // ISO-8859-1 has a character for each byte value, so this branch has no invalid input to
    // report.
    if (!utf8) {
        out = ZVUtil_ISO88591toWstr(ZVByteRange(bytes));
        return true;
    }
    try {
        out = ZVUtil_UTF8toWstr(ZVByteRange(bytes));
        return true;
    } catch (...) {
        // With the fallback on, the whole text is decoded again, not just the bad bytes. A lone
        // byte E9, which is not valid UTF-8, becomes U+00E9.
        if (!latin1Fallback)
            return false;
        out = ZVUtil_ISO88591toWstr(ZVByteRange(bytes));
        return true;
    }
}

// A path component or single-file name that stays inside the destination
// folder: not empty, not "." or "..", no separator of either kind and no zero
// character (which would cut the name short at the file system).
bool isSafeComponent(const std::wstring& c)
{
    if (c.empty() || c == L"." || c == L"..")
        return false;
    // The length 3 is needed because a wstring built from the bare literal would stop at the
    // embedded zero and leave it out of the search set.
    return c.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

// The display name of a single-file package is its file's path below the
// destination folder. Users name packages freely ("Report 2024/25"), so a
// separator inside the name is kept; what would leave the folder is not:
// an empty name, a leading separator, a "." or ".." part, a zero character.
bool isSafeSingleFileName(const std::wstring& name)
{
    if (name.empty() || name[0] == L'/' || name[0] == L'\\' || name.find(L'\0') != std::wstring::npos)
        return false;
    // Checks the parts between separators one by one: "Report 2024/25" gives "Report 2024" and
    // "25" and passes, while "a/../b" fails at its second part. A name such as "..a" is fine, as
    // only a whole part counts.
    size_t start = 0;
    for (;;) {
        const size_t end = name.find_first_of(L"/\\", start);
        const std::wstring part = name.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (part == L"." || part == L"..")
            return false;
        if (end == std::wstring::npos)
            return true;
        start = end + 1;
    }
}

}  // namespace

ZVMetaInfo::ZVMetaInfo() : m_creationDate(0), m_version(ZV_METAINFO_VERSION) {}

// Builds a single-file package: m_files stays empty, which doBencode takes as the sign to write
// "length" instead of "files". The object takes ownership of encrypter, so the caller must not
// delete it. The info hash is not computed here, and m_rawInfo stays unset, so the info dictionary
// is encoded from the fields.
ZVMetaInfo::ZVMetaInfo(const std::string& announce, const std::string& comment, const Attributes& attributes,
                       ZVStreamEncrypter* encrypter, const std::wstring& name, unsigned long long length,
                       unsigned int pieceLength, const ZVBuf& pieces, unsigned int version)
    : m_announce(announce),
      m_creationDate(static_cast<unsigned long long>(PR_Now())),
      m_comment(comment),
      m_attributes(attributes),
      m_createdBy(CREATED_BY),
      m_encrypter(encrypter),
      m_version(version)
{
    m_info.m_name = name;
    m_info.m_length = length;
    m_info.m_pieceLength = pieceLength;
    m_info.m_pieces.copyFrom(pieces);
}

ZVMetaInfo::~ZVMetaInfo() {}

void ZVMetaInfo::bencode(ZVBuf* out) const
{
    doBencode(out, false);
}

// With leaveOutKey both "key" and "encstart" are omitted, which gives an encoding that does not
// reveal the cipher's key.
void ZVMetaInfo::doBencode(ZVBuf* out, bool leaveOutKey) const
{
    ZVBencode::Dict top;
    top.add("creation date", static_cast<long long>(m_creationDate));
    if (!m_announce.empty())
        top.add("announce", ZVByteRange(m_announce));
    top.add("created by", ZVByteRange(m_createdBy));
    top.add("comment", ZVByteRange(m_comment));
    // A BitTorrent file was read without "version"; writing 0 would make the
    // next reader decode its names differently, so it stays without one.
    if (m_version != 0)
        top.add("version", static_cast<long long>(m_version));
    // From version 5 on the real name stands outside the info dictionary, so renaming a package
    // does not affect its info hash. The info dictionary then carries the fixed name "zelvo".
    if (m_version > 4)
        top.add("name", m_info.m_name);
    boost::shared_ptr<ZVBencode::Dict> attrs(new ZVBencode::Dict());
    // The values are dereferenced without a test, so the map must not hold null pointers.
    for (const auto& a : m_attributes)
        attrs->add(a.first, ZVByteRange(*a.second));
    top.add("attributes", attrs);

    // Encoding the fields afresh could order or spell something differently and so change the info
    // hash. The bytes that were read are written as they stand, which also means that later
    // changes to the lengths, files or pieces in m_info do not show up in the output.
    if (m_rawInfo) {
        top.add("info", ElementPtr(new ZVBencode::RawData(ZVByteRange(*m_rawInfo))));
    } else {
        boost::shared_ptr<ZVBencode::Dict> info(new ZVBencode::Dict());
        if (m_version < 5)
            info->add("name", m_info.m_name);
        else
            info->add("name", ZVByteRange(std::string("zelvo")));
        if (m_info.m_files.empty()) {
            info->add("length", static_cast<long long>(m_info.m_length));
        } else {
            boost::shared_ptr<ZVBencode::List> files(new ZVBencode::List());
            for (const boost::shared_ptr<ZVFileDesc>& f : m_info.m_files) {
                boost::shared_ptr<ZVBencode::Dict> fd(new ZVBencode::Dict());
                fd->add("length", static_cast<long long>(f->m_length));
                boost::shared_ptr<ZVBencode::List> path(new ZVBencode::List());
                const boost::filesystem::wpath& p = f->m_path;
                // A root has to survive the split into components. "/a/b" is written as "", "a",
                // "b", and processNode joins these with slashes to "/a/b" again. It does so only
                // with trustedPaths, since isSafeComponent refuses the empty component.
                if (p.has_root_name())
                    path->add(p.root_name().wstring());
                else if (p.has_root_directory())
                    path->add(std::string());
                for (const boost::filesystem::wpath& c : p.relative_path())
                    path->add(c.wstring());
                fd->add("path", path);
                files->add(fd);
            }
            info->add("files", files);
        }
        info->add("piece length", static_cast<long long>(m_info.m_pieceLength));
        info->add("pieces", ZVByteRange(m_info.m_pieces));
        top.add("info", info);
    }

    // The two entries belong together: processNode sets up a cipher only when both are there with
    // the expected sizes.
    if (!leaveOutKey && m_encrypter) {
        top.add("key", ZVByteRange(m_encrypter->m_key.data(), ZVStreamEncrypter::KEY_SIZE));
        const std::vector<char> start = m_encrypter->getStart();
        top.add("encstart", ZVByteRange(start));
    }
    const std::vector<char> bytes = top.vec();
    out->put(bytes);
}

namespace {

std::atomic<uint64_t> packageFilesRead(0);

}  // namespace

// Counts calls to createFromFile, including those that fail later; createFromBuf and readToB64 do
// not add to it. Relaxed order is enough because no other data depends on the counter.
uint64_t ZVMetaInfo::filesRead() { return packageFilesRead.load(std::memory_order_relaxed); }

// Sets or replaces an attribute; a null value removes it, and removing an unknown name does
// nothing.
void ZVMetaInfo::setAttribute(const std::string& name, const ZVBuf* value)
{
    if (value != nullptr)
        m_attributes[name].reset(new ZVBuf(*value));
    else
        m_attributes.erase(name);
    // The stored encoding without the key contains the attributes, so it has to be built again
    // after a change. It is kept up only for objects that already have one.
    if (m_noKeyEncoding) {
        m_noKeyEncoding.reset(new ZVBuf());
        doBencode(m_noKeyEncoding.get(), true);
    }
}

ZVResult ZVMetaInfo::createFromFile(const boost::filesystem::wpath& path, boost::shared_ptr<ZVMetaInfo>* out,
                                    bool trustedPaths)
{
    packageFilesRead.fetch_add(1, std::memory_order_relaxed);
    if (ZVLog_logDebug)
        ZVLOG_DEBUG("opening %s", ZVUtil_wstrToUTF8(path.wstring()).c_str());
    ZVFile file(path, ZVFile::ReadOnly);
    const int64_t size = file.getSize();
    // doParsen takes the length as a 32-bit number, so 4294967296 bytes is the first size that no
    // longer fits.
    if (size >= (1LL << 32)) {
        ZVLOG_WARN("the file is too big!");
        return ZV_FAILURE;
    }
    if (size <= 0)
        return ZV_FAILURE;
    std::unique_ptr<std::vector<char> > bytes(file.readAll());
    if (!bytes || bytes->empty())
        return ZV_FAILURE;
    const ZVResult r = doParsen(bytes->data(), static_cast<unsigned int>(bytes->size()), ZV_METAINFO_VERSION, out,
                                trustedPaths);
    // A plain failure from the parser gets its own code, so the caller can tell bad content from a
    // file of unusable size. More specific codes pass through unchanged.
    return r == ZV_FAILURE ? ZV_ERR_PARSING_CONTENT : r;
}

// Unlike createFromFile, this lets the caller set the highest accepted version and returns a plain
// ZV_FAILURE for malformed content.
ZVResult ZVMetaInfo::createFromBuf(const char* data, unsigned int length, unsigned int maxVersion,
                                   boost::shared_ptr<ZVMetaInfo>* out, bool trustedPaths)
{
    return doParsen(data, length, maxVersion, out, trustedPaths);
}

// Shared by the reading functions. The object is handed to out only after every step has
// succeeded, so on an error *out keeps its former value. A null out is allowed and just checks the
// data.
ZVResult ZVMetaInfo::doParsen(const char* data, unsigned int length, unsigned int maxVersion,
                              boost::shared_ptr<ZVMetaInfo>* out, bool trustedPaths, bool noKeyEncoding)
{
    if (data == nullptr || length == 0)
        return ZV_FAILURE;
    // The cast gives null for a list, string or integer at the top level, so only a dictionary
    // gets through.
    const boost::shared_ptr<ZVBencode::Dict> top =
        boost::dynamic_pointer_cast<ZVBencode::Dict>(ZVBencode_parseElem(data, length, nullptr, ZV_METAINFO_MAX_ELEMENTS));
    if (!top)
        return ZV_FAILURE;
    boost::shared_ptr<ZVMetaInfo> mi(new ZVMetaInfo());
    const ZVResult r = mi->processNode(*top, maxVersion, trustedPaths);
    if (r != ZV_OK)
        return r;

    ZVMetaInfoBencodeHandler handler(*mi);
    // The second pass feeds the handler, which computes the info hash from the raw bytes. Any
    // return value other than the full length fails the parse.
    if (ZVBencode_parsen(handler, data, length) != length) {
        ZVLOG_ERROR("parse error");
        return ZV_FAILURE;
    }
    try {
        if (noKeyEncoding) {
            mi->m_noKeyEncoding.reset(new ZVBuf());
            mi->doBencode(mi->m_noKeyEncoding.get(), true);
        }
    } catch (const ZVResultException& e) {
        // Names decoded from the file always encode again; this is a guard.
        ZVLOG_DEBUG("ResultException: %s", e.toStr().c_str());
        return ZV_FAILURE;
    }
    const boost::shared_ptr<ZVBencode::Dict> info = top->lookupDict("info");
    // Keeps the exact info bytes for doBencode and hashes the same bytes, replacing the value from
    // the handler pass.
    if (info && info->m_raw.length > 0) {
        mi->m_rawInfo.reset(new ZVBuf(info->m_raw));
        sha1(mi->m_rawInfo->data, mi->m_rawInfo->length, mi->m_info.m_infoHash);
    }
    if (out != nullptr)
        *out = mi;
    return ZV_OK;
}

// Checks the tree and copies it into the fields. An error can leave the object half filled, so the
// caller has to drop it, as doParsen does. The version has to be read first because the name and
// path rules depend on it.
ZVResult ZVMetaInfo::processNode(const ZVBencode::Dict& top, unsigned int maxVersion, bool trustedPaths)
{
    // A file without "version" is an ordinary BitTorrent metainfo file.
    const boost::shared_ptr<ZVBencode::Integer> version = top.lookupInt("version");
    const bool versionless = !version;
    // A negative number turns into a large unsigned one, -1 into 4294967295, and so fails the
    // comparison with any smaller maxVersion.
    m_version = versionless ? 0 : static_cast<unsigned int>(static_cast<unsigned long long>(version->m_value));
    if (m_version > maxVersion)
        return ZV_ERR_METAINFO_VERSION;

    if (const boost::shared_ptr<ZVBencode::String> s = top.lookupString("announce"))
        m_announce = bytesOf(*s);
    if (const boost::shared_ptr<ZVBencode::String> s = top.lookupString("comment"))
        m_comment = bytesOf(*s);
    if (const boost::shared_ptr<ZVBencode::Dict> attrs = top.lookupDict("attributes")) {
        for (const auto& a : attrs->m_entries) {
            // The other optional top-level entries are skipped when missing or of the wrong type,
            // but an attribute that is not a string fails the whole file.
            const boost::shared_ptr<ZVBencode::String> v = boost::dynamic_pointer_cast<ZVBencode::String>(a.second);
            if (!v)
                return ZV_FAILURE;
            m_attributes[a.first.str()] = boost::shared_ptr<ZVBuf>(new ZVBuf(ZVByteRange(v->m_bytes)));
        }
    }
    if (const boost::shared_ptr<ZVBencode::String> s = top.lookupString("created by"))
        m_createdBy = bytesOf(*s);
    if (const boost::shared_ptr<ZVBencode::Integer> i = top.lookupInt("creation date"))
        m_creationDate = static_cast<unsigned long long>(i->m_value);

    // The name moves and changes its encoding with the version: below 5 it is in the info
    // dictionary as UTF-8, in 5 and 6 at the top level as ISO-8859-1, and from 7 on at the top
    // level as UTF-8. Only a file without a version may fall back to ISO-8859-1.
    if (m_version >= 5) {
        const boost::shared_ptr<ZVBencode::String> name = top.lookupString("name");
        if (!name || !decodeText(name->str(), m_version >= 7, false, m_info.m_name))
            return ZV_FAILURE;
    }
    const boost::shared_ptr<ZVBencode::Dict> info = top.lookupDict("info");
    if (!info)
        return ZV_FAILURE;
    if (m_version < 5) {
        const boost::shared_ptr<ZVBencode::String> name = info->lookupString("name");
        if (!name || !decodeText(name->str(), true, versionless, m_info.m_name))
            return ZV_FAILURE;
    }
    const boost::shared_ptr<ZVBencode::Integer> pieceLength = info->lookupInt("piece length");
    if (!pieceLength)
        return ZV_FAILURE;
    // A small negative value wraps to a large one here and is caught by the limit below. Zero gets
    // past this point but fails the comparison with the digest count further down.
    m_info.m_pieceLength = static_cast<unsigned int>(static_cast<unsigned long long>(pieceLength->m_value));
    if (m_info.m_pieceLength > ZV_METAINFO_MAX_PIECE_LENGTH)
        return ZV_FAILURE;
    const boost::shared_ptr<ZVBencode::String> pieces = info->lookupString("pieces");
    // Digests are 20 bytes each: a partial one means a broken file.
    if (!pieces || pieces->m_bytes.empty() || pieces->m_bytes.size() % 20 != 0)
        return ZV_FAILURE;
    m_info.m_pieces.assign(pieces->m_bytes.data(), static_cast<uint32_t>(pieces->m_bytes.size()));
    const unsigned long long n = pieces->m_bytes.size() / 20;

    if (const boost::shared_ptr<ZVBencode::List> files = info->lookupList("files")) {
        // The files are laid end to end in one byte range. Lengths of 5, 0 and 7 give two entries:
        // index 0 at offset 0 and index 1 at offset 5.
        unsigned long long offset = 0;
        unsigned int index = 0;
        // Versions before 7 wrote components in ISO-8859-1; BitTorrent files
        // (no version) use UTF-8, with ISO-8859-1 for bytes that are not.
        const bool utf8 = m_version >= 7 || versionless;
        // One path listed twice (or as a file and a folder) cannot be laid
        // out on disk: the download would stall on its rename.
        std::set<std::wstring> filePaths;
        std::set<std::wstring> folderPaths;
        for (const ElementPtr& e : files->m_elements) {
            const boost::shared_ptr<ZVBencode::Dict> fd = boost::dynamic_pointer_cast<ZVBencode::Dict>(e);
            if (!fd)
                return ZV_FAILURE;
            const boost::shared_ptr<ZVBencode::Integer> len = fd->lookupInt("length");
            const boost::shared_ptr<ZVBencode::List> path = fd->lookupList("path");
            if (!len || !path || len->m_value < 0)
                return ZV_FAILURE;
            const unsigned long long length = static_cast<unsigned long long>(len->m_value);
            // An empty file covers no bytes, so it gets neither an entry nor an index. This keeps
            // the offsets of the stored files distinct and their indexes without gaps. Its path is
            // not looked at either.
            if (length == 0)
                continue;
            if (path->m_elements.empty())
                return ZV_FAILURE;
            if (offset > ~0ULL - length)
                return ZV_FAILURE;   // the total would overflow
            std::wstring joined;
            bool first = true;
            for (const ElementPtr& ce : path->m_elements) {
                const boost::shared_ptr<ZVBencode::String> c = boost::dynamic_pointer_cast<ZVBencode::String>(ce);
                if (!c)
                    return ZV_FAILURE;
                std::wstring comp;
                if (!decodeText(c->str(), utf8, versionless, comp))
                    return ZV_FAILURE;
                if (!trustedPaths && !isSafeComponent(comp))
                    return ZV_ERR_BAD_FILENAME;
                // Reached only with trustedPaths, since isSafeComponent refuses a backslash.
                if (first && comp == L"\\")
                    comp = L"/";
                if (!first)
                    joined += L"/";
                joined += comp;
                first = false;
            }
            // Catches a repeated file and a file whose path already served as a folder: after
            // "a/b", a file "a" is new to filePaths but found in folderPaths. The loop below
            // covers the opposite order. Paths are compared exactly, including upper and lower
            // case.
            if (!filePaths.insert(joined).second || folderPaths.count(joined) != 0) {
                ZVLOG_OBJ_WARN(this, "the file list names %s twice", ZVUtil_wstrToUTF8(joined).c_str());
                return ZV_ERR_DUPLICATE_PATH;
            }
            // Visits each parent folder of the path: "a/b/c" gives "a" and "a/b". The search
            // starts at 1 so that a leading slash does not yield an empty folder name.
            for (size_t slash = joined.find(L'/', 1); slash != std::wstring::npos; slash = joined.find(L'/', slash + 1)) {
                const std::wstring folder = joined.substr(0, slash);
                if (filePaths.count(folder) != 0) {
                    ZVLOG_OBJ_WARN(this, "the file list names %s as a file and a folder", ZVUtil_wstrToUTF8(folder).c_str());
                    return ZV_ERR_DUPLICATE_PATH;
                }
                folderPaths.insert(folder);
            }
            m_info.m_files.push_back(
                boost::shared_ptr<ZVFileDesc>(new ZVFileDesc(boost::filesystem::wpath(joined), length, offset, index)));
            offset += length;
            ++index;
        }
        // A list holding nothing but empty files ends with a total of 0 and is refused, just as a
        // single file of length 0 is.
        m_info.m_length = offset;
        if (m_info.m_length == 0)
            return ZV_FAILURE;
    } else {
        const boost::shared_ptr<ZVBencode::Integer> len = info->lookupInt("length");
        if (!len || len->m_value <= 0)
            return ZV_FAILURE;
        m_info.m_length = static_cast<unsigned long long>(len->m_value);
        // The name of a single-file package is its file's name.
        if (!trustedPaths && !isSafeSingleFileName(m_info.m_name))
            return ZV_ERR_BAD_FILENAME;
    }

    // (n - 1) wraps for n = 0, so a "pieces" shorter than one digest fails.
    const unsigned long long pl = m_info.m_pieceLength;
    // The total must fit the number of digests. With 3 digests and a piece length of 100, totals
    // from 200 to 300 pass. A piece length of 0 makes the upper bound 0, which fails because the
    // total is above 0 by now.
    if (!((n - 1) * pl <= m_info.m_length && m_info.m_length <= n * pl))
        return ZV_FAILURE;

    // An "encstart" of the wrong size is ignored rather than treated as an error. If it is right
    // but the key is missing or has the wrong size, the package still loads with m_encStart set
    // and no m_encrypter, and checkKey then needs a cipher from its caller.
    if (const boost::shared_ptr<ZVBencode::String> s = top.lookupString("encstart")) {
        if (s->m_bytes.size() == ZVStreamEncrypter::START_SIZE)
            m_encStart = s->m_bytes;
    }
    if (!m_encStart.empty()) {
        const boost::shared_ptr<ZVBencode::String> key = top.lookupString("key");
        if (key && key->m_bytes.size() == ZVStreamEncrypter::KEY_SIZE)
            m_encrypter.reset(new ZVStreamEncrypter(key->m_bytes.data(), m_encStart.data()));
    }
    return ZV_OK;
}

int ZVMetaInfo::ZVMetaInfoBencodeHandler::onDictElement(const char* key, unsigned int length)
{
    // A longer key also counts when its fifth byte is zero: "infos" does not match, but "info"
    // followed by a zero and more bytes does.
    const bool isInfo = length >= 4 && std::memcmp(key, "info", 4) == 0 && (length == 4 || key[4] == '\0');
    if (!isInfo)
        return 1;
    // The flag stays set after the info dictionary has ended, so a second "info" key at any level
    // is refused.
    if (m_insideInfo)
        return -1;
    m_insideInfo = true;
    return 1;
}

int ZVMetaInfo::ZVMetaInfoBencodeHandler::onDictStart()
{
    // The depth counts from the info dictionary itself, which becomes level 1. The outer
    // dictionary opened before the key was seen and is not counted.
    if (m_insideInfo)
        ++m_depth;
    return 1;
}

int ZVMetaInfo::ZVMetaInfoBencodeHandler::onDictEnd(const char* start, unsigned int length)
{
    // The test for a depth above 0 keeps the end of the uncounted outer dictionary from taking the
    // depth below zero. A nested dictionary brings it from 2 to 1 and is not hashed; the step from
    // 1 to 0 closes the info dictionary.
    if (m_insideInfo && m_depth > 0) {
        --m_depth;
        if (m_depth == 0)
            sha1(start, length, m_metaInfo.m_info.m_infoHash);
    }
    return 1;
}

// Tests a cipher by decrypting the key check attribute and comparing the result with the known
// plaintext. A cipher passed in takes precedence over the package's own. A missing or empty
// attribute is reported as a wrong key, while a failed decryption gives ZV_FAILURE.
ZVResult ZVMetaInfo::checkKey(ZVStreamEncrypter* encrypter)
{
    ZVStreamEncrypter* cipher = encrypter != nullptr ? encrypter : m_encrypter.get();
    if (cipher == nullptr)
        return NO_CIPHER;
    const Attributes::const_iterator it = m_attributes.find(ZV_KEYCHECK_ATTRIBUTE);
    if (it == m_attributes.end() || !it->second || it->second->length == 0)
        return ZV_ERR_WRONG_KEY;
    // Decryption works in place, so it gets a copy and the attribute stays encrypted for the next
    // check.
    std::vector<char> check(it->second->data, it->second->data + it->second->length);
    if (cipher->decryptNoPwd(check.data(), check.size(), ZV_KEYCHECK_OFFSET) != ZV_OK)
        return ZV_FAILURE;
    // The size is compared first, so that memcmp does not read past a shorter attribute.
    if (check.size() == ZV_KEYCHECK_SIZE && std::memcmp(check.data(), ZV_KEYCHECK_PLAINTEXT, ZV_KEYCHECK_SIZE) == 0)
        return ZV_OK;
    return ZV_ERR_WRONG_KEY;
}

std::vector<char> ZVMetaInfo::getKey() const
{
    if (!m_encrypter)
        return std::vector<char>();
    return std::vector<char>(m_encrypter->m_key.begin(), m_encrypter->m_key.end());
}

unsigned long long ZVMetaInfo::getFirstFileLength() const
{
    // A single-file package has no file list, so its total length is the length of its only file.
    return m_info.m_files.empty() ? m_info.m_length : m_info.m_files.front()->m_length;
}

void ZVMetaInfo::addAttributes(const Attributes& attributes)
{
    // Existing names are overwritten. A null value becomes an empty buffer because doBencode
    // dereferences the values.
    for (const auto& a : attributes)
        m_attributes[a.first] = boost::shared_ptr<ZVBuf>(a.second ? new ZVBuf(*a.second) : new ZVBuf());
}

// Reads a package, merges in the attributes and returns it as Base64, compressed if that helps.
// Paths are always checked as untrusted here. The outputs b64, compressed and packageName may be
// null; hash is set once the package has parsed.
ZVResult ZVMetaInfo::readToB64(const boost::filesystem::wpath& path, bool compress, const Attributes& attributes,
                               std::string* b64, bool* compressed, ZVTorrentHash& hash, std::wstring* packageName)
{
    // A mailed package may be megabytes: each copy is let go as soon as the
    // next stage has its own, so the peak stays a few times the package.
    boost::shared_ptr<ZVMetaInfo> mi;
    {
        ZVFile file(path, ZVFile::ReadOnly);
        const int64_t size = file.getSize();
        if (size <= 0 || size >= (1LL << 32))
            return ZV_FAILURE;
        std::unique_ptr<std::vector<char> > bytes(file.readAll());
        if (!bytes || bytes->empty())
            return ZV_FAILURE;
        const ZVResult r = doParsen(bytes->data(), static_cast<unsigned int>(bytes->size()), ZV_METAINFO_VERSION,
                                    &mi, false, false);
        if (r != ZV_OK)
            return r == ZV_FAILURE ? ZV_ERR_PARSING_CONTENT : r;
    }
    mi->addAttributes(attributes);
    ZVBuf encoding;
    mi->bencode(&encoding);
    // The added attributes lie outside the info dictionary, so this hash still fits the new
    // encoding. It and the name must be copied out before mi is released below.
    hash = mi->m_info.m_infoHash;
    if (packageName != nullptr) {
        // The "packageName" attribute takes precedence over the name in the metainfo, and may come
        // from the attributes just added.
        const Attributes::const_iterator it = mi->m_attributes.find("packageName");
        if (it != mi->m_attributes.end() && it->second) {
            std::wstring name;
            if (!decodeText(it->second->str(), mi->m_version >= 7, true, name))
                name = mi->m_info.m_name;
            *packageName = name;
        } else {
            *packageName = mi->m_info.m_name;
        }
    }
    mi.reset();

    boost::shared_ptr<ZVBuf> packed;
    if (compress) {
        packed = ZVZStream_deflate(ZVByteRange(encoding), 9, true);
        if (!packed)
            ZVLOG_ERROR("Failed to compress %s; returning uncompressed", ZVUtil_wstrToUTF8(path.wstring()).c_str());
    }
    // The compressed form is used only if it is strictly smaller: 1000 bytes that pack to 1000 go
    // out plain. The caller learns from *compressed which form it got.
    const bool useZip = packed && packed->length < encoding.length;
    if (useZip)
        encoding = ZVBuf();
    else
        packed.reset();
    if (b64 != nullptr)
        *b64 = ZVBase64::Encode(useZip ? ZVByteRange(*packed) : ZVByteRange(encoding), true);
    if (compressed != nullptr)
        *compressed = useZip;
    return ZV_OK;
}
