/*
 * Verifies a piece of package data by comparing its SHA-1 with the 20-byte digest at index * 20 in
 * the piece table, so piece 2 uses bytes 40 to 59.
 */
#include "ZVMetaInfoChecker.h"

#include <cstring>

#include <openssl/sha.h>

#include "ZVLog.h"
#include "ZVMetaInfo.h"

ZVMetaInfoChecker::ZVMetaInfoChecker(const ZVMetaInfo& metaInfo) : m_pieces(metaInfo.m_info.m_pieces) {}

// The index is widened before it is multiplied, so a huge one cannot wrap around and pass the
// bounds test.
ZVResult ZVMetaInfoChecker::checkPiece(unsigned int index, char* data, unsigned int length)
{
    // An index without a digest is refused rather than read past the end.
    if (static_cast<unsigned long long>(index) * 20 + 20 > m_pieces.length)
        return ZV_FAILURE;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data), length, digest);
    if (std::memcmp(digest, m_pieces.data + static_cast<size_t>(index) * 20, SHA_DIGEST_LENGTH) == 0)
        return ZV_OK;
    ZVLOG_OBJ_DEBUG(this, "piece  %i failed hash check", static_cast<int>(index));
    return ZV_FAILURE;
}
