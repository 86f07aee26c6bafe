/*
 * Turns an info hash into hex text and back, and decrypts stream keys with a key derived from that
 * hash. The long text form is the short one behind 24 zeros.
 */
#include "ZVTorrentHash.h"

#include <openssl/evp.h>

#include "ZVResultException.h"
#include "ZVUtil.h"

const std::string ZVTorrentHash::g_zeroPrefix(24, '0');

namespace {

// Tail of the stream-key scrambling key; the info hash fills the first 20
// bytes. Whatever builds stream-key URLs uses the same 12 bytes.
const unsigned char S_KEY_TAIL[12] = {'Z', 'e', 'l', 'v', 'o', 'S', 't', 'r', 'e', 'a', 'm'};

}  // namespace

std::string ZVTorrentHash::shortHex() const
{
    return ZVUtil_hexEncode(reinterpret_cast<const char*>(m_bytes), SIZE);
}

std::string ZVTorrentHash::longHex() const
{
    return g_zeroPrefix + shortHex();
}

// Takes 40 digits, or 64 of which the first 24 are cut off unread. Returns 1 on success and 0
// otherwise; m_bytes is written only after decoding and the size check, so a failure leaves the
// old hash in place.
unsigned int ZVTorrentHash::fromHex(const std::string& text)
{
    std::string digits;
    if (text.size() == 64)
        digits = text.substr(24);
    else if (text.size() == 40)
        digits = text;
    else
        return 0;
    try {
        const std::vector<char> bytes = ZVUtil_hexDecode(digits);
        if (bytes.size() != SIZE)
            return 0;
        std::memcpy(m_bytes, bytes.data(), SIZE);
        return 1;
    } catch (...) {
        // The digit reader throws a bare code, the length check an exception.
        return 0;
    }
}

std::string ZVUtil_decryptSKey(std::vector<char> cipherText, const ZVTorrentHash& hash)
{
    unsigned char key[32];
    std::memcpy(key, hash.data(), ZVTorrentHash::SIZE);
    // The tail lists eleven letters, and the language fills the twelfth byte with zero, which is
    // part of the key too.
    std::memcpy(key + ZVTorrentHash::SIZE, S_KEY_TAIL, sizeof(S_KEY_TAIL));
    const unsigned char iv[16] = {0};

    // Stream keys are a few dozen bytes; anything huge is not one.
    if (cipherText.empty() || cipherText.size() > 4096)
        throw ZVResultException("Bad stream key length", ZV_FAILURE, __FILE__, __FUNCTION__, __LINE__);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        throw ZVResultException("Failed to create cipher context", ZV_FAILURE, __FILE__, __FUNCTION__, __LINE__);
    // The extra room is there because decryption may write up to a block more than its input.
    std::vector<unsigned char> plain(cipherText.size() + 32);
    int n1 = 0;
    int n2 = 0;
    // Output comes in two parts: for 20 plain bytes in 32 encrypted ones, the update gives 16 and
    // the final call, which also checks the padding, gives 4.
    const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
                    EVP_DecryptUpdate(ctx, plain.data(), &n1,
                                      reinterpret_cast<const unsigned char*>(cipherText.data()),
                                      static_cast<int>(cipherText.size())) == 1 &&
                    EVP_DecryptFinal_ex(ctx, plain.data() + n1, &n2) == 1;
    // The context is freed and the key wiped before the check, so the throw below skips neither.
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof(key));
    if (!ok)
        throw ZVResultException("Failed to decrypt stream key", ZV_FAILURE, __FILE__, __FUNCTION__, __LINE__);
    return std::string(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(n1 + n2));
}
