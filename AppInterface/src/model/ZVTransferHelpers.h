#pragma once

// Lookups over the transfer map and the small text helpers of the model.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class ZVBuf;
class ZVFileInfo;
class ZVPackageFile;
class ZVTransferState;

// Torrent number to record; equal keys keep their insertion order.
typedef std::multimap<uint32_t, ZVTransferState*> ZVTransferMap;

uint32_t GetNextTransID(const ZVTransferMap& map, uint32_t torNo);
ZVTransferState* GetTransferByID(const ZVTransferMap& map, uint32_t torNo, uint32_t transId);
uint32_t GetTransCount(const ZVTransferMap& map, uint32_t torNo);
ZVTransferState* FindOriginalTransfer(const ZVTransferMap& map, uint32_t torNo);

uint64_t GetTotalKBytes(const std::vector<ZVTransferState*>* list);
void CopyTorrentFileNames(std::vector<ZVFileInfo>& files, const ZVPackageFile& file);

bool IsEmail(const std::wstring& text);
std::vector<std::wstring> tokenize(const std::wstring& text, const std::wstring& delimiters);
std::wstring RemoveNonEmails(const std::wstring& recipients);
void CopyZVBuf(const ZVBuf* buf, std::string& out);
void CopyZVBufW(const ZVBuf& buf, std::wstring& out);

// Text conversions that never throw: malformed UTF-8 becomes U+FFFD, a wide
// character outside Unicode is written as U+FFFD.
std::wstring ZVUtf8ToWide(const char* p, size_t n);
inline std::wstring ZVUtf8ToWide(const std::string& s) { return ZVUtf8ToWide(s.data(), s.size()); }
std::string ZVWideToUtf8(const std::wstring& text);
std::wstring ZVLatin1ToWide(const char* p, size_t n);
// The longest prefix of text of at most max bytes that ends on a character
// boundary.
size_t ZVUtf8CutLength(const std::string& text, size_t max);
