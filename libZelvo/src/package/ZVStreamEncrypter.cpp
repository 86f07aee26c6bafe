/*
 * Encrypts and decrypts data by XORing it with an AES-256 keystream made from numbered 16-byte
 * blocks, so a range at any offset can be transformed on its own and the same operation undoes
 * itself. The key and start value come from the constructor or from a hash over samples of the
 * files. A password hash mixed into the key gives a second key; both are cached under m_keyLock,
 * and each transform works on its own copy. The work then runs on the processor's AES instructions
 * or on OpenSSL, with equal results.
 */
#include "ZVStreamEncrypter.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/scoped_ptr.hpp>

#include "ZVException.h"
#include "ZVFile.h"
#include "ZVLog.h"
#include "ZVResultException.h"

namespace {

// Tags around the password in its hash; every peer uses the same two texts.
const char PWD_OPEN_TAG[] = "<zelvopwd>";     // 10 bytes
const char PWD_CLOSE_TAG[] = "</zelvopwd>";   // 11 bytes

// Content sampled per file for key derivation.
const unsigned int SAMPLE_BYTES = 20480;
// The sampling loop in forFiles places five of these chunks in a buffer of SAMPLE_BYTES, 5 * 4096
// = 20480, so the two values have to change together. Changing them also changes the key derived
// from the same files.
const unsigned int SAMPLE_CHUNK = 4096;

// Kept for the life of the process. A failed fetch leaves null and is not retried, which is why
// forKey tests the result.
const EVP_CIPHER* aes256Ecb()
{
    // Fetched once: an implicit fetch on every context set-up costs more than
    // a whole 16 KiB run.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    return cipher;
}

// Fixes the byte order whatever the host, so the keystream is the same on every machine. The value
// 1 is stored as 01 followed by seven zero bytes.
inline void storeLE64(char* p, unsigned long long v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    std::memcpy(p, &v, 8);
}

// Starts at the highest byte: 01 02 followed by zeros reads as 0x0201. The cast to unsigned char
// keeps bytes from 0x80 up from being sign-extended.
inline unsigned long long loadLE64(const char* p)
{
    unsigned long long v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

typedef unsigned long long ZVXorVec __attribute__((vector_size(16)));

// dst = src ^ ks; dst may be src (in place), never overlaps ks.
inline void xorInto(char* dst, const char* src, const char* ks, size_t n)
{
    // Both inputs are loaded in full before the store, which is what lets dst be the same buffer
    // as src.
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        ZVXorVec a[4];
        ZVXorVec b[4];
        std::memcpy(a, src + i, 64);
        std::memcpy(b, ks + i, 64);
        for (int k = 0; k < 4; ++k)
            a[k] ^= b[k];
        std::memcpy(dst + i, a, 64);
    }
    for (; i < n; ++i)
        dst[i] = static_cast<char>(src[i] ^ ks[i]);
}

// The cipher context of the calling thread, kept with the key it was set up
// for: transforms of one package on one thread reuse the key schedule.
class ThreadCipher {
public:
    ThreadCipher() : m_ctx(nullptr), m_ready(false) {}
    ~ThreadCipher()
    {
        EVP_CIPHER_CTX_free(m_ctx);
        OPENSSL_cleanse(m_key, sizeof(m_key));
    }
    // Returns the context set up for key, or null on failure. m_ready is cleared before the
    // set-up, so a failed attempt cannot leave a half-changed context that a later call with the
    // old key would accept.
    EVP_CIPHER_CTX* forKey(const ZVStreamEncrypter::Key& key)
    {
        if (m_ready && std::memcmp(m_key, key.data(), sizeof(m_key)) == 0)
            return m_ctx;
        m_ready = false;
        if (m_ctx == nullptr)
            m_ctx = EVP_CIPHER_CTX_new();
        if (m_ctx == nullptr || aes256Ecb() == nullptr ||
            EVP_EncryptInit_ex2(m_ctx, aes256Ecb(), reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                                nullptr) != 1)
            return nullptr;
        EVP_CIPHER_CTX_set_padding(m_ctx, 0);
        std::memcpy(m_key, key.data(), sizeof(m_key));
        m_ready = true;
        return m_ctx;
    }

private:
    EVP_CIPHER_CTX* m_ctx;
    bool m_ready;
    char m_key[32];
};

// Makes keystream blocks for the runs of one call.
class KeystreamMaker {
public:
    // The context belongs to the thread, not to this object: a second maker with another key on
    // the same thread re-keys it, so finish with one maker before creating the next. A failed
    // set-up leaves m_ctx null, which make reports.
    KeystreamMaker(const boost::array<char, 16>& start, const ZVStreamEncrypter::Key& key)
    {
        static thread_local ThreadCipher cipher;
        m_ctx = cipher.forKey(key);
        m_startLo = loadLE64(start.data());
        std::memcpy(&m_startHi, start.data() + 8, 8);
    }

    // count counter blocks from block first, encrypted in place in out.
    bool make(unsigned long long first, unsigned int count, char* out)
    {
        if (m_ctx == nullptr)
            return false;
        for (unsigned int j = 0; j < count; ++j) {
            char* block = out + 16 * static_cast<size_t>(j);
            // The block number is XORed into the low half of the start value, not added: a low
            // half of 5 with block 3 gives 6. The high half is the same in each block.
            storeLE64(block, m_startLo ^ (first + j));
            std::memcpy(block + 8, &m_startHi, 8);
        }
        const size_t total = 16 * static_cast<size_t>(count);
        size_t done = 0;
        // EVP takes an int length; a single call covers at most 1 GiB.
        while (done < total) {
            // The limit is a multiple of 16, so no call ends inside a block.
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
    unsigned long long m_startLo;
    unsigned long long m_startHi;
};


#if defined(__x86_64__) || defined(__i386__)
#define ZV_HAVE_AESNI_PATH 1

// AES-256 with the processor's AES instructions: the counter blocks are made,
// encrypted and XORed with the data in registers, eight blocks at a time,
// which leaves the data's memory traffic as the only cost beside the rounds.
// The result is the same keystream as the OpenSSL path below.
struct AesNiKey {
    __m128i rk[15];
};

// The three shift-and-XOR steps turn the words w0 to w3 into running XORs: w0, w0^w1, w0^w1^w2,
// w0^w1^w2^w3. The shuffle copies the top word of assist, which is rotated, substituted and
// combined with the round constant, into all four places.
__attribute__((target("aes,sse2"))) inline __m128i expandEven(__m128i prev, __m128i assist)
{
    assist = _mm_shuffle_epi32(assist, 0xff);
    prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
    prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
    prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
    return _mm_xor_si128(prev, assist);
}

// The second half of each AES-256 key step substitutes the word without rotating it or adding a
// round constant. Hence the constant 0 and the shuffle 0xaa, which picks word 2 of the assist
// value instead of word 3.
__attribute__((target("aes,sse2"))) inline __m128i expandOdd(__m128i prev, __m128i last)
{
    __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(last, 0), 0xaa);
    prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
    prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
    prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
    return _mm_xor_si128(prev, assist);
}

__attribute__((target("aes,sse2"))) void aesNiExpand(const char* key, AesNiKey& k)
{
    __m128i* rk = k.rk;
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    // Each round key depends on the two before it, so the order is fixed. The constants are
    // spelled out because the instruction takes them as an immediate operand.
    rk[2] = expandEven(rk[0], _mm_aeskeygenassist_si128(rk[1], 0x01));
    rk[3] = expandOdd(rk[1], rk[2]);
    rk[4] = expandEven(rk[2], _mm_aeskeygenassist_si128(rk[3], 0x02));
    rk[5] = expandOdd(rk[3], rk[4]);
    rk[6] = expandEven(rk[4], _mm_aeskeygenassist_si128(rk[5], 0x04));
    rk[7] = expandOdd(rk[5], rk[6]);
    rk[8] = expandEven(rk[6], _mm_aeskeygenassist_si128(rk[7], 0x08));
    rk[9] = expandOdd(rk[7], rk[8]);
    rk[10] = expandEven(rk[8], _mm_aeskeygenassist_si128(rk[9], 0x10));
    rk[11] = expandOdd(rk[9], rk[10]);
    rk[12] = expandEven(rk[10], _mm_aeskeygenassist_si128(rk[11], 0x20));
    rk[13] = expandOdd(rk[11], rk[12]);
    rk[14] = expandEven(rk[12], _mm_aeskeygenassist_si128(rk[13], 0x40));
}

// XORs n consecutive keystream blocks, from block number first, into the data.
__attribute__((target("aes,sse2"))) void aesNiXorBlocks(const AesNiKey& k, unsigned long long startLo,
                                                        unsigned long long startHi, unsigned long long first,
                                                        const char* src, char* dst, size_t n)
{
    const __m128i* rk = k.rk;
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const unsigned long long c = first + j;
        const __m128i k0 = rk[0];
// _mm_set_epi64x takes the high half first, so the XORed counter lands in the first 8 bytes in
// memory, as in KeystreamMaker. The macro also applies round key 0.
#define ZV_CTR(q) _mm_xor_si128(_mm_set_epi64x(static_cast<long long>(startHi), static_cast<long long>(startLo ^ (c + q))), k0)
        __m128i b0 = ZV_CTR(0), b1 = ZV_CTR(1), b2 = ZV_CTR(2), b3 = ZV_CTR(3);
        __m128i b4 = ZV_CTR(4), b5 = ZV_CTR(5), b6 = ZV_CTR(6), b7 = ZV_CTR(7);
#undef ZV_CTR
        // The eight blocks do not depend on one another, so the processor can overlap their
        // rounds.
        for (int r = 1; r < 14; ++r) {
            const __m128i kr = rk[r];
            b0 = _mm_aesenc_si128(b0, kr);
            b1 = _mm_aesenc_si128(b1, kr);
            b2 = _mm_aesenc_si128(b2, kr);
            b3 = _mm_aesenc_si128(b3, kr);
            b4 = _mm_aesenc_si128(b4, kr);
            b5 = _mm_aesenc_si128(b5, kr);
            b6 = _mm_aesenc_si128(b6, kr);
            b7 = _mm_aesenc_si128(b7, kr);
        }
        const __m128i kl = rk[14];
        const __m128i* in = reinterpret_cast<const __m128i*>(src + 16 * j);
        __m128i* o = reinterpret_cast<__m128i*>(dst + 16 * j);
        _mm_storeu_si128(o + 0, _mm_xor_si128(_mm_loadu_si128(in + 0), _mm_aesenclast_si128(b0, kl)));
        _mm_storeu_si128(o + 1, _mm_xor_si128(_mm_loadu_si128(in + 1), _mm_aesenclast_si128(b1, kl)));
        _mm_storeu_si128(o + 2, _mm_xor_si128(_mm_loadu_si128(in + 2), _mm_aesenclast_si128(b2, kl)));
        _mm_storeu_si128(o + 3, _mm_xor_si128(_mm_loadu_si128(in + 3), _mm_aesenclast_si128(b3, kl)));
        _mm_storeu_si128(o + 4, _mm_xor_si128(_mm_loadu_si128(in + 4), _mm_aesenclast_si128(b4, kl)));
        _mm_storeu_si128(o + 5, _mm_xor_si128(_mm_loadu_si128(in + 5), _mm_aesenclast_si128(b5, kl)));
        _mm_storeu_si128(o + 6, _mm_xor_si128(_mm_loadu_si128(in + 6), _mm_aesenclast_si128(b6, kl)));
        _mm_storeu_si128(o + 7, _mm_xor_si128(_mm_loadu_si128(in + 7), _mm_aesenclast_si128(b7, kl)));
    }
    // Takes the blocks that do not fill a group of eight: for n = 19, two groups are done above
    // and three blocks here.
    for (; j < n; ++j) {
        __m128i b = _mm_xor_si128(
            _mm_set_epi64x(static_cast<long long>(startHi), static_cast<long long>(startLo ^ (first + j))), rk[0]);
        for (int r = 1; r < 14; ++r)
            b = _mm_aesenc_si128(b, rk[r]);
        b = _mm_aesenclast_si128(b, rk[14]);
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * j));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * j), _mm_xor_si128(d, b));
    }
}

bool cpuHasAesNi()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
}
#endif

}  // namespace

#if defined(ZV_HAVE_AESNI_PATH)
// Set once at start-up. Before that it reads false, so an encrypter used by an earlier static
// initialiser takes the OpenSSL path and gets the same output.
bool ZVStreamEncrypter::g_hardwareAes = cpuHasAesNi();
#else
bool ZVStreamEncrypter::g_hardwareAes = false;
#endif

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

// The cached keys are not copied; the new object derives its own on first use. The hash goes
// through a local buffer, so the lock of other is released before this object's lock is taken.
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

// The caller must hold m_keyLock. The cached password key is dropped so that takeKey derives it
// again with the new hash. Since the old hash is wiped before the copy, hash must not point into
// m_passwordHash; null leaves it zeroed, meaning no password.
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

// Takes m_keyLock itself, so it must not be called with the lock held. The bytes are wiped before
// reset, which does not erase them.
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

// The caller must hold m_keyLock. The password key is the key XORed with the first KEY_SIZE bytes
// of the password hash; with a cleared hash it equals the plain key.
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
    // clearKeys has released the lock again by the time the next line takes it.
    clearKeys();
    boost::mutex::scoped_lock lock(m_keyLock);
    generateKeysLocked();
    return ZV_OK;
}

// Derives the keys on first use or after they were dropped. The copy is made under the lock, so a
// password change during a transform does not affect that transform; the caller has to wipe the
// copy.
ZVStreamEncrypter::Key ZVStreamEncrypter::takeKey(bool withPassword)
{
    boost::mutex::scoped_lock lock(m_keyLock);
    if (!m_passwordKey || !m_plainKey)
        generateKeysLocked();
    return withPassword ? *m_passwordKey : *m_plainKey;
}

// Works in place when out is null. offset is the position of data in the whole content, and the
// same offset must be used to decrypt.
ZVResult ZVStreamEncrypter::encrypt(char* data, unsigned long long length, unsigned long long offset, char* out)
{
    if (length == 0)
        return ZV_OK;
    Key key = takeKey(true);
    const ZVResult r = crypt(data, length, offset, key, out);
    OPENSSL_cleanse(key.data(), key.size());
    return r;
}

ZVResult ZVStreamEncrypter::decrypt(char* data, unsigned long long length, unsigned long long offset, char* out)
{
    return encrypt(data, length, offset, out);
}

ZVResult ZVStreamEncrypter::encryptNoPwd(char* data, unsigned long long length, unsigned long long offset)
{
    if (length == 0)
        return ZV_OK;
    Key key = takeKey(false);
    const ZVResult r = crypt(data, length, offset, key, nullptr);
    OPENSSL_cleanse(key.data(), key.size());
    return r;
}

ZVResult ZVStreamEncrypter::decryptNoPwd(char* data, unsigned long long length, unsigned long long offset)
{
    return encryptNoPwd(data, length, offset);
}

std::vector<char> ZVStreamEncrypter::getStart() const
{
    return std::vector<char>(m_start.begin(), m_start.end());
}

// Gives the bare keystream without XORing any data. first is a block number, that is a byte offset
// divided by 16, and out must hold 16 * count bytes.
ZVResult ZVStreamEncrypter::streamBlock(unsigned long long first, unsigned int count, char* out, const Key& key) const
{
    if (count > MAX_BLOCKS) {
        ZVLOG_OBJ_ERROR(this, "ZVStreamEncrypter asked to handle too many blocks");
        return ZV_FAILURE;
    }
    if (count == 0)
        return ZV_OK;
    KeystreamMaker maker(m_start, key);
    if (!maker.make(first, count, out)) {
        ZVLOG_OBJ_ERROR(this, "keystream cipher failed");
        return ZV_FAILURE;
    }
    return ZV_OK;
}

ZVResult ZVStreamEncrypter::crypt(char* data, unsigned long long length, unsigned long long offset, const Key& key,
                              char* out) const
{
    if (length == 0)
        return ZV_OK;
    char* dst = out != nullptr ? out : data;
#if defined(ZV_HAVE_AESNI_PATH)
    if (g_hardwareAes) {
        cryptHardware(data, length, offset, key, dst);
        return ZV_OK;
    }
#endif
    KeystreamMaker maker(m_start, key);
    alignas(16) char ks[16 * RUN_BLOCKS];

    // The range is handled as a partial first block, whole blocks in runs, and a partial last
    // block. Offset 37 with length 50 starts in block 2 at byte 5: 11 bytes finish that block,
    // blocks 3 and 4 cover 32 bytes, and 7 bytes come from block 5.
    unsigned long long block = offset / 16;
    const unsigned int r = static_cast<unsigned int>(offset % 16);
    unsigned long long pos = 0;
    bool ok = true;
    if (r != 0) {
        ok = maker.make(block, 1, ks);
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
    // On failure, the parts before the failing run have already been written to dst.
    if (!ok) {
        ZVLOG_OBJ_ERROR(this, "keystream cipher failed");
        return ZV_FAILURE;
    }
    return ZV_OK;
}

// Derives the key and start value from a SHA-512 over samples of the files, so the same contents
// in the same order give the same key. It changes m_key and m_start without holding m_keyLock and
// must finish before other threads use this object.
ZVResult ZVStreamEncrypter::forFiles(const std::list<boost::filesystem::wpath>& files)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        ZVLOG_OBJ_ERROR(this, "Failed to create EVP digest context");
        return ZV_ERR_IO_ERROR;
    }
    unsigned char digest[64] = {0};
    ZVResult result = ZV_OK;
    std::vector<char> buf(SAMPLE_BYTES);
    for (const boost::filesystem::wpath& path : files) {
        boost::scoped_ptr<ZVFile> file;
        try {
            file.reset(new ZVFile(path, ZVFile::ReadOnly));
        } catch (const ZVException& e) {
            ZVLOG_OBJ_DEBUG(this, "%s", e.toStr().c_str());
            result = ZV_ERR_IO_ERROR;
            break;
        }
        // A file that shrinks after sizing leaves zero bytes in its samples.
        std::fill(buf.begin(), buf.end(), 0);
        size_t feed = SAMPLE_BYTES;
        try {
            const unsigned long long size = static_cast<unsigned long long>(file->getSize());
            if (size <= SAMPLE_BYTES) {
                file->readAt(0, buf.data(), static_cast<unsigned long>(size));
                feed = static_cast<size_t>(size);
            } else {
                // Spreads five chunks from the start to the end of the file. For 24576 bytes the
                // step is 5120, so the reads begin at 0, 5120, 10240, 15360 and 20480, and the
                // last one ends exactly at the end.
                const unsigned long long step = (size - SAMPLE_CHUNK) / 4;
                for (unsigned int k = 0; k < 5; ++k)
                    file->readAt(static_cast<long long>(k * step), buf.data() + SAMPLE_CHUNK * k, SAMPLE_CHUNK);
            }
        } catch (const ZVResultException& e) {
            ZVLOG_OBJ_DEBUG(this, "ResultException: %s", e.toStr().c_str());
            result = e.result;
            break;
        }
        // An empty file adds nothing to the digest, so it does not influence the key.
        if (feed > 0 && EVP_DigestUpdate(ctx, buf.data(), feed) != 1) {
            ZVLOG_OBJ_ERROR(this, "Failed to hash in a block");
            result = ZV_ERR_IO_ERROR;
            break;
        }
    }
    if (result == ZV_OK && EVP_DigestFinal_ex(ctx, digest, nullptr) != 1) {
        ZVLOG_OBJ_ERROR(this, "Failed to Finalize a hash");
        result = ZV_ERR_IO_ERROR;
    }
    EVP_MD_CTX_free(ctx);
    OPENSSL_cleanse(buf.data(), buf.size());
    if (result == ZV_OK) {
        // The 64-byte digest supplies both values: the key first, then the start value from the
        // bytes after it.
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

// Returns the 64-byte hash that setPasswordHash expects. An empty vector means a null password or
// a failed digest, so callers have to check the size before passing the data on.
std::vector<char> ZVStreamEncrypter_hashPassword(const char* password)
{
    std::vector<char> out;
    if (password == nullptr)
        return out;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        ZVLOG_ERROR("Failed to create the password digest context");
        return out;
    }
    unsigned char digest[64];
    // The - 1 leaves out each terminating zero. A three-letter password therefore hashes 10 + 3 +
    // 11 = 24 bytes.
    const bool ok = EVP_DigestUpdate(ctx, PWD_OPEN_TAG, sizeof(PWD_OPEN_TAG) - 1) == 1 &&
                    EVP_DigestUpdate(ctx, password, std::strlen(password)) == 1 &&
                    EVP_DigestUpdate(ctx, PWD_CLOSE_TAG, sizeof(PWD_CLOSE_TAG) - 1) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest, nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    if (ok)
        out.assign(reinterpret_cast<char*>(digest), reinterpret_cast<char*>(digest) + sizeof(digest));
    OPENSSL_cleanse(digest, sizeof(digest));
    return out;
}

// Splits the range like the OpenSSL path in crypt and must produce the same bytes. The round keys
// are expanded on each call instead of being kept per thread.
void ZVStreamEncrypter::cryptHardware(char* data, unsigned long long length, unsigned long long offset, const Key& key,
                                      char* dst) const
{
#if defined(ZV_HAVE_AESNI_PATH)
    AesNiKey k;
    aesNiExpand(key.data(), k);
    const unsigned long long startLo = loadLE64(m_start.data());
    const unsigned long long startHi = loadLE64(m_start.data() + 8);
    unsigned long long block = offset / 16;
    const unsigned int r = static_cast<unsigned int>(offset % 16);
    unsigned long long pos = 0;
    if (r != 0) {
        // A partial first block: transform it through a zero-padded copy.
        char tmp[16] = {0};
        const unsigned long long n = std::min<unsigned long long>(16 - r, length);
        std::memcpy(tmp + r, data, static_cast<size_t>(n));
        aesNiXorBlocks(k, startLo, startHi, block, tmp, tmp, 1);
        std::memcpy(dst, tmp + r, static_cast<size_t>(n));
        pos = n;
        ++block;
    }
    const unsigned long long whole = (length - pos) / 16;
    if (whole > 0) {
        aesNiXorBlocks(k, startLo, startHi, block, data + pos, dst + pos, static_cast<size_t>(whole));
        block += whole;
        pos += 16 * whole;
    }
    if (pos < length) {
        char tmp[16] = {0};
        std::memcpy(tmp, data + pos, static_cast<size_t>(length - pos));
        aesNiXorBlocks(k, startLo, startHi, block, tmp, tmp, 1);
        std::memcpy(dst + pos, tmp, static_cast<size_t>(length - pos));
    }
    // The first two round keys are the key itself, so the schedule is wiped like the key copies.
    OPENSSL_cleanse(&k, sizeof(k));
#else
    (void)data;
    (void)length;
    (void)offset;
    (void)key;
    (void)dst;
#endif
}
