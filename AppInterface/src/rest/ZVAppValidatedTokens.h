#pragma once

// The network tokens that have been validated, for the engine's core thread:
// the local server asks whether a request's token may change engine state
// while the token records themselves live on the main thread. Tokens are
// only added (a validated token stays for the run); any thread.

#include <mutex>
#include <string>
#include <vector>

class ZVAppValidatedTokens {
public:
    void Add(const std::string& netToken);
    // Every entry is compared in constant time, as on the main thread.
    bool Contains(const std::string& netToken) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_tokens;
};
