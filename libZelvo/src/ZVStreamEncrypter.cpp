/*
 * Encrypts and decrypts byte ranges by XOR with an AES-256 keystream, and derives the file key
 * from the content of the files themselves. forFiles fills m_key and m_start; takeKey derives two
 * cached working keys from m_key, one mixed with the password hash and one plain, and crypt
 * applies the chosen one. Since a keystream block depends on its index alone for a given key and
 * start, any range can be processed on its own, in any order. m_keyLock guards the password hash
 * and the cached keys; methods ending in Locked expect the caller to hold it.
 */
#include "ZVStreamEncrypter.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/scoped_ptr.hpp>

#include "ZVException.h"
#include "ZVFile.h"
#include "ZVLog.h"
#include "ZVResultException.h"

namespace {

// Tags around the password in its hash; every peer uses the same two texts.
const char kPwdOpenTag[] = "<zelvopwd>";     // 10 bytes
const char kPwdCloseTag[] = "</zelvopwd>";   // 11 bytes

// Content sampled per file for key derivation.
const unsigned int kSampleBytes = 20480;
// Five chunks fill the 20480-byte sample exactly; the loop in forFiles relies on that ratio.
const unsigned int kSampleChunk = 4096;

// A failed fetch leaves null in the static for good, so users of the result check it.
const EVP_CIPHER* aes256Ecb()
{
    // Fetched once: an implicit fetch on every context set-up costs more than
    // a whole 16 KiB run.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    return cipher;
}

// Writes the low byte first whatever the host's byte order, so the counter blocks match on every
// platform: 0x0102 is stored as 02 01 and six zero bytes.
inline void storeLE64(char* p, unsigned long long v)
{
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<char>(v & 0xFF);
        v >>= 8;
    }
}

inline unsigned long long loadLE64(const char* p)
{
    unsigned long long v = 0;
    // The cast to unsigned char stops a byte such as 0x80 from being sign-extended and setting all
    // the higher bits.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// dst may be the same buffer as src, since each word is loaded before it is stored. memcpy allows
// unaligned pointers. For n = 20, two 8-byte words are handled first, then 4 single bytes.
inline void xorInto(char* dst, const char* src, const char* ks, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        unsigned long long a;
        unsigned long long b;
        std::memcpy(&a, src + i, 8);
        std::memcpy(&b, ks + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < n; ++i)
        dst[i] = static_cast<char>(src[i] ^ ks[i]);
}

// One cipher context with its key schedule, for the runs of one call.
class KeystreamMaker {
public:
    // Splits the 16-byte start: the first 8 bytes become an integer to be combined with the block
    // index, the last 8 are copied unchanged into each counter block. If any cipher step fails,
    // m_ok stays false and make refuses to run.
    KeystreamMaker(const boost::array<char, 16>& start, const ZVStreamEncrypter::Key& key)
        : m_ctx(EVP_CIPHER_CTX_new()), m_ok(false)
    {
        m_startLo = loadLE64(start.data());
        std::memcpy(m_startHi, start.data() + 8, 8);
        if (m_ctx != nullptr && aes256Ecb() != nullptr &&
            EVP_EncryptInit_ex2(m_ctx, aes256Ecb(), reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                                nullptr) == 1) {
            EVP_CIPHER_CTX_set_padding(m_ctx, 0);
            m_ok = true;
        }
    }
    ~KeystreamMaker() { EVP_CIPHER_CTX_free(m_ctx); }

    // count counter blocks from block first, encrypted in place in out.
    bool make(unsigned long long first, unsigned int count, char* out)
    {
        if (!m_ok)
            return false;
        for (unsigned int j = 0; j < count; ++j) {
            char* block = out + 16 * static_cast<size_t>(j);
            // XOR with a fixed value maps different indexes to different blocks. With m_startLo 5
            // and first 2, three blocks get 7, 6 and 1.
            storeLE64(block, m_startLo ^ (first + j));
            std::memcpy(block + 8, m_startHi, 8);
        }
        const size_t total = 16 * static_cast<size_t>(count);
        size_t done = 0;
        // EVP takes an int length; a single call covers at most 1 GiB.
        while (done < total) {
            // The cap is a multiple of 16, so each call gets whole blocks and its output fills
            // exactly the n bytes it was given.
            const size_t n = std::min<size_t>(total - done, 1u << 30);
            int outl = 0;
            unsigned char* p = reinterpret_cast<unsigned char*>(out + done);
            if (EVP_EncryptUpdate(m_ctx, p, &outl, p, static_cast<int>(n)) != 1)
                return false;
            done += n;
        }
        return true;
    }

private:
    EVP_CIPHER_CTX* m_ctx;
    bool m_ok;
    unsigned long long m_startLo;
    char m_startHi[8];
};

}  // namespace

// A null key or start leaves that part zero; otherwise the pointer must cover KEY_SIZE or
// START_SIZE bytes.
ZVStreamEncrypter::ZVStreamEncrypter(const char* key, const char* start)
{
    m_key.fill(0);
    m_start.fill(0);
    m_passwordHash.fill(0);
    if (key != nullptr)
        std::memcpy(m_key.data(), key, KEY_SIZE);
    if (start != nullptr)
        std::memcpy(m_start.data(), start, START_SIZE);
}

// Cached keys are not copied; the new object derives its own on first use. The other object's lock
// is released before setPasswordHash takes this one's.
ZVStreamEncrypter::ZVStreamEncrypter(const ZVStreamEncrypter& other) : m_key(other.m_key), m_start(other.m_start)
{
    m_passwordHash.fill(0);
    boost::array<char, 64> hash;
    {
        boost::mutex::scoped_lock lock(other.m_keyLock);
        hash = other.m_passwordHash;
    }
    setPasswordHash(hash.data());
    OPENSSL_cleanse(hash.data(), hash.size());
}

ZVStreamEncrypter::~ZVStreamEncrypter()
{
    clearKeys();
    OPENSSL_cleanse(m_key.data(), m_key.size());
    OPENSSL_cleanse(m_passwordHash.data(), m_passwordHash.size());
}

// The caller holds m_keyLock. A null hash clears the password. m_plainKey is kept because it does
// not depend on the password, and the missing m_passwordKey makes takeKey derive again. hash must
// not point into m_passwordHash, which is wiped before the copy.
void ZVStreamEncrypter::setPasswordHashLocked(const char* hash)
{
    OPENSSL_cleanse(m_passwordHash.data(), m_passwordHash.size());
    if (m_passwordKey)
        OPENSSL_cleanse(m_passwordKey->data(), KEY_SIZE);
    m_passwordKey.reset();
    if (hash != nullptr)
        std::memcpy(m_passwordHash.data(), hash, PASSWORD_HASH_SIZE);
}

void ZVStreamEncrypter::setPasswordHash(const char* hash)
{
    boost::mutex::scoped_lock lock(m_keyLock);
    setPasswordHashLocked(hash);
}

void ZVStreamEncrypter::clearPassword()
{
    boost::mutex::scoped_lock lock(m_keyLock);
    setPasswordHashLocked(nullptr);
}

// Wipes the cached keys before dropping them, since a reset alone need not erase the bytes. m_key
// and the password hash remain, so both keys can be derived again.
void ZVStreamEncrypter::clearKeys()
{
    boost::mutex::scoped_lock lock(m_keyLock);
    if (m_passwordKey)
        OPENSSL_cleanse(m_passwordKey->data(), KEY_SIZE);
    if (m_plainKey)
        OPENSSL_cleanse(m_plainKey->data(), KEY_SIZE);
    m_passwordKey.reset();
    m_plainKey.reset();
}

// The password key is m_key XOR the first KEY_SIZE bytes of the hash: 0x0F with 0xF0 gives 0xFF.
// While no password is set the hash is zero, so both keys are equal.
void ZVStreamEncrypter::generateKeysLocked()
{
    Key pwd;
    for (unsigned int i = 0; i < KEY_SIZE; ++i)
        pwd[i] = static_cast<char>(m_key[i] ^ m_passwordHash[i]);
    m_passwordKey = pwd;
    m_plainKey = m_key;
    OPENSSL_cleanse(pwd.data(), pwd.size());
}

ZVResult ZVStreamEncrypter::generateKeys()
{
    // clearKeys takes m_keyLock itself and boost::mutex is not recursive, so it has to run before
    // the lock below or the thread would deadlock.
    clearKeys();
    boost::mutex::scoped_lock lock(m_keyLock);
    generateKeysLocked();
    return ZV_OK;
}

// Returns a copy, so the cipher work runs without the lock and is not disturbed if another thread
// clears the cache. The caller wipes its copy.
ZVStreamEncrypter::Key ZVStreamEncrypter::takeKey(bool withPassword)
{
    boost::mutex::scoped_lock lock(m_keyLock);
    if (!m_passwordKey || !m_plainKey)
        generateKeysLocked();
    return withPassword ? *m_passwordKey : *m_plainKey;
}

// offset is the position of data within the whole stream. A null out means the result replaces
// data.
void ZVStreamEncrypter::encrypt(char* data, unsigned long long length, unsigned long long offset, char* out)
{
    if (length == 0)
        return;
    Key key = takeKey(true);
    crypt(data, length, offset, key, out);
    OPENSSL_cleanse(key.data(), key.size());
}

void ZVStreamEncrypter::decrypt(char* data, unsigned long long length, unsigned long long offset, char* out)
{
    // XOR with the same keystream undoes itself, so both directions share one path.
    encrypt(data, length, offset, out);
}

void ZVStreamEncrypter::encryptNoPwd(char* data, unsigned long long length, unsigned long long offset)
{
    if (length == 0)
        return;
    Key key = takeKey(false);
    crypt(data, length, offset, key, nullptr);
    OPENSSL_cleanse(key.data(), key.size());
}

void ZVStreamEncrypter::decryptNoPwd(char* data, unsigned long long length, unsigned long long offset)
{
    encryptNoPwd(data, length, offset);
}

std::vector<char> ZVStreamEncrypter::getStart() const
{
    return std::vector<char>(m_start.begin(), m_start.end());
}

// Gives the raw keystream from block index first; out must hold 16 * count bytes. A count above
// MAX_BLOCKS is logged and out is left untouched.
void ZVStreamEncrypter::streamBlock(unsigned long long first, unsigned int count, char* out, const Key& key) const
{
    if (count > MAX_BLOCKS) {
        ZVLOG_ERROR("ZVStreamEncrypter asked to handle too many blocks");
        return;
    }
    if (count == 0)
        return;
    KeystreamMaker maker(m_start, key);
    if (!maker.make(first, count, out))
        ZVLOG_ERROR("encrypter %p: keystream cipher failed", static_cast<const void*>(this));
}

// Works in three steps: the rest of a partly covered first block, runs of whole blocks, then a
// short tail. Offset 20 and length 50 start in block 1 at byte 4: 12 bytes finish that block, 32
// bytes use blocks 2 and 3, and the last 6 come from block 4.
void ZVStreamEncrypter::crypt(char* data, unsigned long long length, unsigned long long offset, const Key& key,
                              char* out) const
{
    if (length == 0)
        return;
    char* dst = out != nullptr ? out : data;
    KeystreamMaker maker(m_start, key);
    alignas(16) char ks[16 * RUN_BLOCKS];

    unsigned long long block = offset / 16;
    const unsigned int r = static_cast<unsigned int>(offset % 16);
    unsigned long long pos = 0;
    bool ok = true;
    if (r != 0) {
        ok = maker.make(block, 1, ks);
        // The minimum covers a range that ends inside its first block: offset 4 and length 5 take
        // 5 bytes, not 12, and the later steps are skipped.
        const unsigned long long n = std::min<unsigned long long>(16 - r, length);
        if (ok)
            xorInto(dst, data, ks + r, static_cast<size_t>(n));
        pos = n;
        ++block;
    }
    while (ok && length - pos >= 16) {
        const unsigned int n = static_cast<unsigned int>(std::min<unsigned long long>((length - pos) / 16, RUN_BLOCKS));
        ok = maker.make(block, n, ks);
        if (ok)
            xorInto(dst + pos, data + pos, ks, 16 * static_cast<size_t>(n));
        block += n;
        pos += 16ULL * n;
    }
    if (ok && pos < length) {
        ok = maker.make(block, 1, ks);
        if (ok)
            xorInto(dst + pos, data + pos, ks, static_cast<size_t>(length - pos));
    }
    if (!ok)
        ZVLOG_ERROR("encrypter %p: keystream cipher failed", static_cast<const void*>(this));
}

// Hashes samples of the files with SHA-512 in list order, so the same files in another order give
// another key. The first failure ends the loop.
ZVResult ZVStreamEncrypter::forFiles(const std::list<boost::filesystem::wpath>& files)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        ZVLOG_ERROR("Failed to create EVP digest context");
        return ZV_ERR_IO_ERROR;
    }
    unsigned char digest[64] = {0};
    ZVResult result = ZV_OK;
    std::vector<char> buf(kSampleBytes);
    for (const boost::filesystem::wpath& path : files) {
        boost::scoped_ptr<ZVFile> file;
        try {
            file.reset(new ZVFile(path, 0x1));
        } catch (const ZVException& e) {
            ZVLOG_DEBUG("%s", e.toStr().c_str());
            result = ZV_ERR_IO_ERROR;
            break;
        }
        // A file that shrinks after sizing leaves zero bytes in its samples.
        std::fill(buf.begin(), buf.end(), 0);
        size_t feed = kSampleBytes;
        try {
            const unsigned long long size = static_cast<unsigned long long>(file->getSize());
            if (size <= kSampleBytes) {
                file->readAt(0, buf.data(), static_cast<unsigned long>(size));
                // A small file adds just its own bytes, and an empty one adds nothing.
                feed = static_cast<size_t>(size);
            } else {
                // Spreads five chunks from the start to the end of the file. Size 20484 gives step
                // 4097, so the last chunk starts at 16388 and ends at the file's end. Sizes above
                // kSampleBytes give a step of at least 4096, so chunks do not overlap.
                const unsigned long long step = (size - kSampleChunk) / 4;
                for (unsigned int k = 0; k < 5; ++k)
                    file->readAt(static_cast<long long>(k * step), buf.data() + kSampleChunk * k, kSampleChunk);
            }
        } catch (const ZVResultException& e) {
            ZVLOG_DEBUG("ResultException: %s", e.toStr().c_str());
            result = e.result;
            break;
        }
        if (feed > 0 && EVP_DigestUpdate(ctx, buf.data(), feed) != 1) {
            ZVLOG_ERROR("Failed to hash in a block");
            result = ZV_ERR_IO_ERROR;
            break;
        }
    }
    if (result == ZV_OK && EVP_DigestFinal_ex(ctx, digest, nullptr) != 1) {
        ZVLOG_ERROR("Failed to Finalize a hash");
        result = ZV_ERR_IO_ERROR;
    }
    EVP_MD_CTX_free(ctx);
    OPENSSL_cleanse(buf.data(), buf.size());
    // The digest's first KEY_SIZE bytes become the key and the next START_SIZE the start. After a
    // failure both are zeroed, so no earlier key survives.
    if (result == ZV_OK) {
        std::memcpy(m_key.data(), digest, KEY_SIZE);
        std::memcpy(m_start.data(), digest + KEY_SIZE, START_SIZE);
    } else {
        m_key.fill(0);
        m_start.fill(0);
    }
    OPENSSL_cleanse(digest, sizeof(digest));
    // The key changed under any cached copies.
    clearKeys();
    return result;
}

// Returns the 64-byte SHA-512 of the tagged password, or an empty vector for null or a digest
// failure. Check for empty before passing the data to setPasswordHash, which copies
// PASSWORD_HASH_SIZE bytes.
std::vector<char> ZVStreamEncrypter_hashPassword(const char* password)
{
    std::vector<char> out;
    if (password == nullptr)
        return out;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        ZVLOG_ERROR("PK11_CreateDigestContext failed");
        return out;
    }
    unsigned char digest[64];
    // The - 1 leaves out each tag's terminating zero: "abc" hashes 10 + 3 + 11 = 24 bytes.
    const bool ok = EVP_DigestUpdate(ctx, kPwdOpenTag, sizeof(kPwdOpenTag) - 1) == 1 &&
                    EVP_DigestUpdate(ctx, password, std::strlen(password)) == 1 &&
                    EVP_DigestUpdate(ctx, kPwdCloseTag, sizeof(kPwdCloseTag) - 1) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest, nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    if (ok)
        out.assign(reinterpret_cast<char*>(digest), reinterpret_cast<char*>(digest) + sizeof(digest));
    OPENSSL_cleanse(digest, sizeof(digest));
    return out;
}
