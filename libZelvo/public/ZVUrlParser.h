#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ZVByteRange.h"

// A URL, or the target of an HTTP request line, split into its parts. Path,
// fragment and query parameters are percent-decoded; scheme, authority, user
// and host stay as written. A plain value: copy it freely.
//
// The expressions match any text, so the only failure is a bad percent
// escape, thrown as ZVResultException "unexpected character" (ZV_FAILURE).
class ZVUrlParser {
public:
    // Empty text gives empty parts. With consumed given it receives the bytes
    // the URL occupies from the first byte of text (leading white space
    // included); the URL stops at the first white space after it.
    ZVUrlParser(const ZVByteRange& text, unsigned long* consumed);
    ZVUrlParser(const ZVUrlParser& other);
    ZVUrlParser& operator=(const ZVUrlParser& other);

    // Empty when absent: an absent parameter and an empty value look alike.
    std::string lookupParam(const std::string& name) const;

    // "?name=value&..." in the map's order, names and values encoded; empty
    // without parameters.
    std::string paramStr() const;

    std::string scheme;
    std::string authority;
    std::string path;
    std::map<std::string, std::string> params;
    std::string fragment;
    std::string host;
    uint16_t port;       // 0 when absent or not a 16-bit number
    std::string user;
};

// Name and value bytes of one "name=value" text; the value is all that
// follows the first "=" and is empty without one.
std::pair<std::vector<char>, std::vector<char> > parseParam(const ZVByteRange& text);

// Decodes and stores one parameter; an empty name stores nothing and a later
// value replaces an earlier one.
void addToDict(std::map<std::string, std::string>& params, const std::vector<char>& name,
               const std::vector<char>& value);
