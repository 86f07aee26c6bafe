#pragma once

#include <string>
#include <vector>

// Makes log text fit to leave the machine (bug reports): the secrets of
// the service messages (as the service client's log redaction knows them),
// URL parameters and header values that carry credentials or tokens, and
// each of the given texts (session ids) replaced by its hash prefix.
class ZVLogRedactor {
public:
    static std::string redact(const std::string& text, const std::vector<std::string>& secrets);
    // The first 12 hexadecimal digits of the SHA-256 of text ("" for "").
    static std::string hashPrefix(const std::string& text);
};
