#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/regex.hpp>

#include "ZVByteRange.h"
#include "ZVResult.h"
#include "ZVXmlFormatConsts.h"


// ---- Text encodings (iconv). Narrow text is UTF-8; wide text holds code
// points. Both conversions throw ZVResultException (ZV_FAILURE).

// A last character 0 (a NUL-terminated source) is dropped.
std::wstring ZVUtil_UTF8toWstr(const ZVByteRange& utf8);
// maxBytes bounds the output; 0xFFFFFFFF means as much as any text needs.
std::string ZVUtil_wstrToUTF8(const std::wstring& text, unsigned long maxBytes = 0xFFFFFFFFUL);
std::wstring ZVUtil_ISO88591toWstr(const ZVByteRange& latin1);
std::vector<char> ZVUtil_makeVector(const std::string& s);

// Makes Boost.Filesystem convert wide paths to and from UTF-8 whatever the
// environment's locale; installed before main, may be called again.
void ZVUtil_installUtf8Paths();

// ---- Hexadecimal
std::string ZVUtil_hexEncode(const char* p, unsigned int n);
std::string ZVUtil_hexEncode(const ZVByteRange& data);
// Odd length: ZVResultException "Bad hex string"; a byte that is not a hex
// digit: the bare code ZV_FAILURE (thrown as a ZVResult).
std::vector<char> ZVUtil_hexDecode(const std::string& hex);
int convertDigit(unsigned char c);

// Appends code point c (at most 0x10FFFF, not a surrogate) as UTF-8.
void ZVUtil_appendUtf8(std::string& out, uint32_t c);

// ---- Decimal numbers from outside text
// digits[0..length) must be one or more ASCII digits and the value must fit
// 64 bits; otherwise false and *value is left alone. No sign, no blanks.
bool ZVUtil_parseDecimal(const char* digits, size_t length, uint64_t* value);
bool ZVUtil_parseDecimal(const std::string& digits, uint64_t* value);
// Length of the run of ASCII digits that starts at text[pos] (0 when none, or
// when pos is past the end).
size_t ZVUtil_digitRun(const std::string& text, size_t pos);
// A port: one or more digits (leading zeros allowed) of a value up to 65535.
// Otherwise false and *port is left alone.
bool ZVUtil_parsePort(const char* digits, size_t length, uint16_t* port);
bool ZVUtil_parsePort(const std::string& digits, uint16_t* port);
// Exactly "a.b.c.d", each one to three digits up to 255, into a host-order
// value (a in the top byte). Otherwise false and *value is left alone.
bool ZVUtil_parseDottedQuad(const std::string& text, uint32_t* value);

// ---- Raw big-endian integers
void ZVUtil_putInt(char* buf, int offset, unsigned int value);
unsigned int ZVUtil_parseInt(const char* p);

// ---- XML text. The encoders make any text safe as element text and as an
// attribute value (quotes included) and keep line breaks and tabs exact; a
// character XML cannot carry at all becomes U+FFFD.
std::string ZVUtil_XMLEntityEncode(const std::wstring& text);
// With hexNonAscii each UTF-8 character above 127 becomes one character
// reference; without, valid UTF-8 stays as it is. Either way a byte that is
// not valid UTF-8 becomes one reference of its own value, so the text is
// well-formed whatever bytes it was given.
std::string ZVUtil_XMLEntityEncode(const std::string& text, bool hexNonAscii);
std::string ZVUtil_XMLEntityEncode(const char* text, bool hexNonAscii);
// Named entities (any case) and numeric references, decoded to UTF-8.
std::string ZVUtil_XMLEntityDecode(const std::string& text);

void ZVUtil_XMLWriteTag_append(std::stringstream& out, const ZVXmlFormatConsts& fmt,
                               const std::string& tag, const std::wstring& value);
void ZVUtil_XMLWriteTag_append(std::stringstream& out, const ZVXmlFormatConsts& fmt,
                               const std::string& tag, const std::string& value);
void ZVUtil_XMLWriteTag_append(std::stringstream& out, const ZVXmlFormatConsts& fmt,
                               const std::string& tag, const char* value);

// ---- HTTP text for the local server
std::vector<char> ZVHttpUtil_formatStatusLine(unsigned int code);
std::vector<char> ZVHttpUtil_formatHeaders(const std::map<std::string, std::string>& headers);
std::string ZVUtil_generateDateString();

// ---- File names and directories
std::string ZVUtil_makeSafeFileName(const std::string& name);
boost::filesystem::path ZVUtil_makeSafeFilePath(const std::wstring& path, bool unused);

// Creates the directory and its missing parents. The mode is the usual
// request (0777): the process umask applies, nothing is made world-writable.
ZVResult ZV_MkDirAndParents(const boost::filesystem::path& path, int mode);
ZVResult ZV_MkDirAndParents(const std::string& path, int mode);
ZVResult ZV_MkDirAndParents(const std::wstring& path, int mode);
ZVResult ZV_MkDirAndParents(const char* path, int mode);
ZVResult ZVUtil_TryChmod(const boost::filesystem::path& path, int mode);

typedef ZVResult (*ZVUtil_DirCallback)(void* ctx, const boost::filesystem::path& p);

// Depth-first walk. Symbolic links are never followed: a link (to anything)
// is passed to onFile as a leaf, so a walk stays inside the tree and link
// cycles end. A directory that cannot be listed throws the listing's
// boost::filesystem::filesystem_error.
ZVResult ZVUtil_descendDir(void* ctx, const boost::filesystem::path& dir, ZVUtil_DirCallback onFile,
                           ZVUtil_DirCallback onDirStart, ZVUtil_DirCallback onDirEnd);
// Removes the tree with everything in it; links inside are removed, never what
// they point to. What cannot be removed stays. ZV_ERR_IO_ERROR when the
// directory cannot be listed.
ZVResult ZVUtil_DeleteWholeDamnDirTree(const boost::filesystem::path& dir);
// Removes the directories of the tree that hold no files, deepest first.
ZVResult ZVUtil_rmEmptyDirs(const boost::filesystem::path& dir);

// ---- Small lookups and values
std::string ZVUtil_sdLookup(const std::map<std::string, std::string>& m, const std::string& key);
// n bytes from the cryptographic generator (tokens, names others must not guess).
std::vector<char> ZVUtil_randomVec(unsigned long n);
bool ZVUtil_isspace(char c);

// Whole-string number patterns; capture 1 holds the number.
extern const boost::regex ZV_numRegEx;
extern const boost::regex ZV_signedRegEx;
extern const boost::regex ZV_floatRegEx;
