/*
 * Builds the scrambled form of a stream key for tests: the key's hex text, not its decoded bytes,
 * is encrypted with AES-256-CBC and returned as hex.
 */
#include "ZVStreamKeyTestSupport.h"

#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "ZVUtil.h"

namespace zvtest {

std::string scrambledStreamKey(const std::string& keyHex, const ZVTorrentHash& hash)
{
    // Twenty hash bytes and eleven of text fill 31 bytes; the last stays zero.
    unsigned char key[32] = {0};
    std::memcpy(key, hash.data(), 20);
    std::memcpy(key + 20, "ZelvoStream", 11);
    const unsigned char iv[16] = {0};
    // Padding adds 1 to 16 bytes, so 32 digits become 48 bytes.
    std::vector<unsigned char> out(keyHex.size() + 32);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &n1, reinterpret_cast<const unsigned char*>(keyHex.data()),
                      static_cast<int>(keyHex.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    return ZVUtil_hexEncode(reinterpret_cast<const char*>(out.data()), n1 + n2);
}

}  // namespace zvtest
