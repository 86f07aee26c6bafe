#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBencodeContentHandler.h"
#include "ZVBuf.h"
#include "ZVFileDesc.h"
#include "ZVResult.h"
#include "ZVStreamEncrypter.h"
#include "ZVTorrentHash.h"

namespace ZVBencode {
class Dict;
}

// Format version this system writes, and the highest read from files by name.
static const unsigned int ZV_METAINFO_VERSION = 7;
// Largest piece length a package file may declare (4 MiB).
static const unsigned int ZV_METAINFO_MAX_PIECE_LENGTH = 4194304;
// Bencode elements a metainfo file may hold (about six per listed file, so
// some 50,000 files): a file list beyond it is refused before its tree is
// built, which would take hundreds of megabytes for a million files.
static const unsigned long ZV_METAINFO_MAX_ELEMENTS = 300000;

// The key check and the password check: fixed plaintexts that the packager
// encrypts into every package's attributes at fixed keystream offsets far
// beyond any content (content never exceeds 2^42 bytes). A recipient's key or
// password is right when the stored blob decrypts to the plaintext again.
static const unsigned long long ZV_KEYCHECK_OFFSET = 1ULL << 62;
static const unsigned long long ZV_PASSWORDCHECK_OFFSET = (1ULL << 62) + (1ULL << 20);
static const unsigned int ZV_KEYCHECK_SIZE = 32;
static const unsigned int ZV_PASSWORDCHECK_SIZE = 16;
extern const char ZV_KEYCHECK_PLAINTEXT[ZV_KEYCHECK_SIZE];         // 31 ASCII characters and a zero byte
extern const char ZV_PASSWORDCHECK_PLAINTEXT[ZV_PASSWORDCHECK_SIZE];
extern const char* const ZV_KEYCHECK_ATTRIBUTE;        // "_zelvo_keycheck_"
extern const char* const ZV_PASSWORDCHECK_ATTRIBUTE;   // "_zelvo_check2_"

// The parsed or to-be-written package file (a bencoded metainfo). Filled by
// one thread before it is shared; not locked.
class ZVMetaInfo : private boost::noncopyable {
public:
    typedef std::map<std::string, boost::shared_ptr<ZVBuf> > Attributes;

    class Info {
    public:
        Info() : m_length(0), m_pieceLength(0) {}

        std::wstring m_name;
        unsigned long long m_length;
        unsigned int m_pieceLength;
        ZVBuf m_pieces;
        std::list<boost::shared_ptr<ZVFileDesc> > m_files;
        ZVTorrentHash m_infoHash;
    };

    // Second pass of the reader: the file must be exactly one element, "info"
    // occurs once, and the info hash is taken over the dictionary's bytes.
    class ZVMetaInfoBencodeHandler : public ZVBencodeContentHandler {
    public:
        explicit ZVMetaInfoBencodeHandler(ZVMetaInfo& metaInfo)
            : m_metaInfo(metaInfo), m_depth(0), m_insideInfo(false) {}

        int onInt(long long) override { return 1; }
        int onString(const char*, unsigned int) override { return 1; }
        int onListStart() override { return 1; }
        int onListEnd() override { return 1; }
        int onDictStart() override;
        int onDictElement(const char* key, unsigned int length) override;
        int onDictEnd(const char* start, unsigned int length) override;

    private:
        ZVMetaInfo& m_metaInfo;
        unsigned int m_depth;
        bool m_insideInfo;
    };

    ZVMetaInfo();
    // The writer's constructor; the cipher (may be null) passes to the object.
    ZVMetaInfo(const std::string& announce, const std::string& comment, const Attributes& attributes,
               ZVStreamEncrypter* encrypter, const std::wstring& name, unsigned long long length,
               unsigned int pieceLength, const ZVBuf& pieces, unsigned int version);
    virtual ~ZVMetaInfo();

    void bencode(ZVBuf* out) const;
    void doBencode(ZVBuf* out, bool leaveOutKey) const;

    // Reads a package file. Paths and the single-file name that would leave
    // the destination folder are refused unless trustedPaths is set, which only
    // this node's own local package files (naming the source files by their
    // full paths) may use.
    static ZVResult createFromFile(const boost::filesystem::wpath& path, boost::shared_ptr<ZVMetaInfo>* out,
                                   bool trustedPaths = false);
    static ZVResult createFromBuf(const char* data, unsigned int length, unsigned int maxVersion,
                                  boost::shared_ptr<ZVMetaInfo>* out, bool trustedPaths = false);

    // How many package files this process has read (createFromFile): a
    // package opened once is read once, and its reading handed on.
    static uint64_t filesRead();

    // Sets or (value null) erases a top-level attribute, and the encoding
    // peers get with it, as a fresh read of the rewritten file would have it.
    void setAttribute(const std::string& name, const ZVBuf* value);

    ZVResult checkKey(ZVStreamEncrypter* encrypter);
    std::vector<char> getKey() const;
    unsigned long long getFirstFileLength() const;
    void addAttributes(const Attributes& attributes);

    static ZVResult readToB64(const boost::filesystem::wpath& path, bool compress, const Attributes& attributes,
                              std::string* b64, bool* compressed, ZVTorrentHash& hash, std::wstring* packageName);

    Info m_info;
    std::string m_announce;
    unsigned long long m_creationDate;
    std::string m_comment;
    Attributes m_attributes;
    std::string m_createdBy;
    std::vector<char> m_encStart;
    boost::shared_ptr<ZVStreamEncrypter> m_encrypter;
    // After reading: the file encoded again without "key" and "encstart", for
    // peers that ask for the package description.
    boost::scoped_ptr<ZVBuf> m_noKeyEncoding;
    unsigned int m_version;
    // After reading: the exact bytes of the "info" dictionary.
    boost::scoped_ptr<ZVBuf> m_rawInfo;

private:
    // noKeyEncoding: also make m_noKeyEncoding (a reader that only encodes
    // the package again does without it).
    static ZVResult doParsen(const char* data, unsigned int length, unsigned int maxVersion,
                             boost::shared_ptr<ZVMetaInfo>* out, bool trustedPaths, bool noKeyEncoding = true);
    ZVResult processNode(const ZVBencode::Dict& top, unsigned int maxVersion, bool trustedPaths);
};
