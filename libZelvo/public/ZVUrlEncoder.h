#pragma once

#include <string>

#include "ZVByteRange.h"

// Percent-encoding of query parameters and request paths. Works on bytes:
// UTF-8 text is encoded byte by byte and no character set is assumed.

// Every byte outside the unreserved set becomes "%" and two upper-case hex
// digits; with allowSlash "/" is kept as it is. A space becomes %20.
std::string ZVUrlEncoder_encode(const ZVByteRange& data, bool allowSlash);
// Every byte but RFC 3986's unreserved characters (and "/" when allowSlash)
// as "%XX": the form strict readers take, such as opentracker for binary
// query values or a browser for a path.
std::string ZVUrlEncoder_encodeUnreserved(const ZVByteRange& data, bool allowSlash);

// Inverse of the encoder: "%" and two hex digits become that byte; "+" stays
// "+"; a "%" among the last two bytes is copied unchanged. Throws
// ZVResultException "unexpected character" (ZV_FAILURE) when a "%" with room
// for two digits is not followed by two hex digits.
std::string ZVUrlEncoder_decode(const ZVByteRange& text);

// True for 0-9, A-Z, a-z and "$_!'()*,-." (and "/" when allowSlash).
bool ZVUrlEncoder_isValidParamChar(char c, bool allowSlash);

// Value 0-15 of a hex digit in either case; throws ZVResultException
// "unexpected character" (ZV_FAILURE) for any other byte.
int convert_hex(char c);
