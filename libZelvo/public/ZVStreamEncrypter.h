#pragma once

#include <list>
#include <vector>

#include <boost/array.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVResult.h"

// The package stream cipher: an XOR with an AES-256 counter keystream that is
// addressed by the absolute byte offset in the transfer, so any range can be
// transformed on its own, in any order, on any thread. encrypt and decrypt are
// the same operation.
class ZVStreamEncrypter {
public:
    typedef boost::array<char, 32> Key;

    static constexpr unsigned int KEY_SIZE = 32;
    static constexpr unsigned int START_SIZE = 16;
    static constexpr unsigned int PASSWORD_HASH_SIZE = 64;
    // Most blocks one streamBlock call makes.
    static constexpr unsigned int MAX_BLOCKS = 0x0FFFFFFF;
    // Blocks per keystream run of a transform (16 KiB).
    static constexpr unsigned int RUN_BLOCKS = 1024;

    // key: 32 bytes, start: 16 bytes; null gives zero bytes.
    ZVStreamEncrypter(const char* key, const char* start);
    ZVStreamEncrypter(const ZVStreamEncrypter& other);
    ~ZVStreamEncrypter();

    // hash: 64 bytes, or null for no password.
    void setPasswordHash(const char* hash);
    void clearPassword();
    void clearKeys();
    ZVResult generateKeys();

    // Transform with the password key; writes to out, or in place when null.
    // Every transform gives ZV_OK, or ZV_FAILURE (logged once) when the
    // cipher failed: the output is then not to be used.
    ZVResult encrypt(char* data, unsigned long long length, unsigned long long offset, char* out = nullptr);
    ZVResult decrypt(char* data, unsigned long long length, unsigned long long offset, char* out = nullptr);
    // Transform with the plain content key, in place.
    ZVResult encryptNoPwd(char* data, unsigned long long length, unsigned long long offset);
    ZVResult decryptNoPwd(char* data, unsigned long long length, unsigned long long offset);

    std::vector<char> getStart() const;
    // Derives key and start value from sampled contents of the files.
    ZVResult forFiles(const std::list<boost::filesystem::wpath>& files);

    ZVResult crypt(char* data, unsigned long long length, unsigned long long offset, const Key& key, char* out) const;
    // Writes count keystream blocks from block number first into out (16 bytes each).
    // ZV_FAILURE for too many blocks (nothing written) or a cipher failure.
    ZVResult streamBlock(unsigned long long first, unsigned int count, char* out, const Key& key) const;

    // Whether transforms use the processor's AES instructions (set at start-up
    // from the processor; tests turn it off to check the OpenSSL path).
    static bool g_hardwareAes;

    // The key field is read directly by the package file writer.
    Key m_key;
    boost::array<char, 16> m_start;

private:
    ZVStreamEncrypter& operator=(const ZVStreamEncrypter&);
    void setPasswordHashLocked(const char* hash);
    void cryptHardware(char* data, unsigned long long length, unsigned long long offset, const Key& key,
                       char* dst) const;
    void generateKeysLocked();
    // A private copy of the key of one kind, built on first use; taken under
    // the lock so that a password change never tears a transform's key.
    Key takeKey(bool withPassword);

    boost::array<char, 64> m_passwordHash;
    boost::optional<Key> m_passwordKey;
    mutable boost::mutex m_keyLock;
    boost::optional<Key> m_plainKey;
};

// SHA-512 over an opening tag, the password and a closing tag: 64 bytes, or
// empty for a null password or a digest failure.
std::vector<char> ZVStreamEncrypter_hashPassword(const char* password);
