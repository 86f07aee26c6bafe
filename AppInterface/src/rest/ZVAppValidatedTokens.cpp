/*
 * Appends and lookups take the same mutex, so threads can share one token list.
 */
#include "ZVAppValidatedTokens.h"

#include <openssl/crypto.h>

void ZVAppValidatedTokens::Add(const std::string& netToken)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tokens.push_back(netToken);
}

bool ZVAppValidatedTokens::Contains(const std::string& netToken) const
{
    // Add stores even an empty string, which would otherwise match here.
    if (netToken.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    bool found = false;
    // No early exit on a match, so timing does not show its position.
    for (const std::string& t : m_tokens)
        if (t.size() == netToken.size() && CRYPTO_memcmp(t.data(), netToken.data(), t.size()) == 0)
            found = true;
    return found;
}
