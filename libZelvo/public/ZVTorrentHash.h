#pragma once

#include <cstring>
#include <string>
#include <vector>

// The identity of a transfer: SHA-1 of the exact bytes of a package's "info"
// dictionary (or the hash a live layout is given). A plain value: copied by
// assignment, ordered by its bytes taken as unsigned, first byte first.
class ZVTorrentHash {
public:
    static constexpr unsigned int SIZE = 20;

    ZVTorrentHash() { std::memset(m_bytes, 0, SIZE); }
    explicit ZVTorrentHash(const unsigned char* bytes) { std::memcpy(m_bytes, bytes, SIZE); }

    // 40 upper-case hexadecimal digits.
    std::string shortHex() const;
    // The 24 characters of g_zeroPrefix followed by the short form.
    std::string longHex() const;
    // Sets the hash from either text form: 1 on success; 0 leaves it unchanged.
    unsigned int fromHex(const std::string& text);

    void set(const unsigned char* bytes) { std::memcpy(m_bytes, bytes, SIZE); }
    const unsigned char* data() const { return m_bytes; }
    unsigned char operator[](unsigned int i) const { return m_bytes[i]; }

    bool operator==(const ZVTorrentHash& other) const { return std::memcmp(m_bytes, other.m_bytes, SIZE) == 0; }
    bool operator!=(const ZVTorrentHash& other) const { return !(*this == other); }
    bool operator<(const ZVTorrentHash& other) const { return std::memcmp(m_bytes, other.m_bytes, SIZE) < 0; }

    static const std::string g_zeroPrefix;

    unsigned char m_bytes[SIZE];
};

// Removes the scrambling of the stream key that a web page passes to the local
// server: AES-256-CBC (zero IV, standard padding) under a key that begins with
// the transfer's info hash. Throws ZVResultException when the text does not
// decrypt.
std::string ZVUtil_decryptSKey(std::vector<char> cipherText, const ZVTorrentHash& hash);
