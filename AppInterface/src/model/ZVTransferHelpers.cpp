/*
 * Answers lookups over the transfer records and converts text for the model. The lookups share one
 * pattern: equal_range narrows the multimap to one torrent number and a scan picks the record,
 * whose pointer is handed out as the map holds it. The text half splits and filters recipient
 * lists and moves strings between UTF-8, Latin-1 and wide characters. Nothing here keeps state
 * between calls.
 */
#include "ZVTransferHelpers.h"

#include "ZVBuf.h"
#include "ZVFileName.h"
#include "ZVPackageFile.h"
#include "ZVTransferState.h"

// Takes the highest id in use for the torrent plus one, so ids 1 and 3 give 4 and the gap at 2 is
// not filled; a torrent without records starts at 1.
uint32_t GetNextTransID(const ZVTransferMap& map, uint32_t torNo)
{
    uint32_t highest = 0;
    auto range = map.equal_range(torNo);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second->m_transferId > highest)
            highest = it->second->m_transferId;
    return highest + 1;
}

ZVTransferState* GetTransferByID(const ZVTransferMap& map, uint32_t torNo, uint32_t transId)
{
    auto range = map.equal_range(torNo);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second->m_transferId == transId)
            return it->second;
    return nullptr;
}

uint32_t GetTransCount(const ZVTransferMap& map, uint32_t torNo) { return static_cast<uint32_t>(map.count(torNo)); }

// Needs two passes, because a received or channel record wins over a sent one wherever it stands
// among the equal keys. Only when there is none does the first sent record that is not a forward
// count; null means neither exists.
ZVTransferState* FindOriginalTransfer(const ZVTransferMap& map, uint32_t torNo)
{
    auto range = map.equal_range(torNo);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second->m_direction == ZVTransferState::ZV_RECEIVED ||
            it->second->m_direction == ZVTransferState::ZV_CHANNEL)
            return it->second;
    for (auto it = range.first; it != range.second; ++it)
        if (it->second->m_direction == ZVTransferState::ZV_SENT && !it->second->m_forwarded)
            return it->second;
    return nullptr;
}

uint64_t GetTotalKBytes(const std::vector<ZVTransferState*>* list)
{
    uint64_t total = 0;
    if (list != nullptr)
        for (const ZVTransferState* t : *list)
            total += t->m_size;
    return total;
}

void CopyTorrentFileNames(std::vector<ZVFileInfo>& files, const ZVPackageFile& file)
{
    // Bytes become whole kilobytes, rounded down: 1536 gives 1 and 1023 gives 0.
    files.emplace_back(file.m_srcPath, file.m_size / 1024);
}

bool IsEmail(const std::wstring& text)
{
    return text.find(L'@') != std::wstring::npos && text.find(L'.') != std::wstring::npos;
}

// Runs of delimiters count as one and make no empty tokens: "a,,b;" split at ",;" gives "a" and
// "b".
std::vector<std::wstring> tokenize(const std::wstring& text, const std::wstring& delimiters)
{
    std::vector<std::wstring> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(delimiters, pos);
        if (start == std::wstring::npos)
            break;
        size_t end = text.find_first_of(delimiters, start);
        if (end == std::wstring::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        pos = end;
    }
    return out;
}

std::wstring RemoveNonEmails(const std::wstring& recipients)
{
    // The service's "<to>" list: each address without the blanks around it,
    // ", " between them and nothing after the last.
    std::wstring out;
    for (const std::wstring& token : tokenize(recipients, L",;")) {
        const size_t start = token.find_first_not_of(L" \t");
        if (start == std::wstring::npos)
            continue;
        const std::wstring address = token.substr(start, token.find_last_not_of(L" \t") - start + 1);
        if (!IsEmail(address))
            continue;
        if (!out.empty())
            out += L", ";
        out += address;
    }
    return out;
}

void CopyZVBuf(const ZVBuf* buf, std::string& out)
{
    if (buf == nullptr)
        out.clear();
    else
        out.assign(buf->data, buf->length);
}

void CopyZVBufW(const ZVBuf& buf, std::wstring& out) { out = ZVUtf8ToWide(buf.data, buf.length); }

// Decodes one character per turn: the lead byte gives the first bits and the number of
// continuation bytes, each of which adds six more. E2 82 AC becomes 2, then 0x82, then 0x20AC.
std::wstring ZVUtf8ToWide(const char* p, size_t n)
{
    std::wstring out;
    out.reserve(n);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        uint32_t cp;
        size_t extra;
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            out.push_back(L'\xFFFD');
            ++i;
            continue;
        }
        size_t j = 1;
        for (; j <= extra && i + j < n && (s[i + j] & 0xC0) == 0x80; ++j)
            cp = (cp << 6) | (s[i + j] & 0x3F);
        // The smallest value each length may carry, indexed by extra; anything lower is an
        // overlong form, such as C0 80 for zero, and is replaced.
        static const uint32_t least[4] = {0, 0x80, 0x800, 0x10000};
        if (j <= extra || cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(L'\xFFFD');
            // Skips only the bytes consumed, so in E2 41 the 41 is still read as a letter of its
            // own.
            i += j;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += j;
    }
    return out;
}

std::string ZVWideToUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        uint32_t cp = static_cast<uint32_t>(w);
        // Replaced before the length is chosen, so the branches below see only values that UTF-8
        // can encode in at most four bytes.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            cp = 0xFFFD;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::wstring ZVLatin1ToWide(const char* p, size_t n)
{
    std::wstring out;
    out.reserve(n);
    // Latin-1 bytes equal their code points; the cast through unsigned char keeps 0xE9 from being
    // sign-extended where char is signed.
    for (size_t i = 0; i < n; ++i)
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(p[i])));
    return out;
}

// For "a" followed by C3 A9 and a max of 2, position 2 holds the continuation byte A9, so the cut
// moves back to 1 and drops the whole character. Reading text[cut] is in range because the size is
// above max by then.
size_t ZVUtf8CutLength(const std::string& text, size_t max)
{
    if (text.size() <= max)
        return text.size();
    size_t cut = max;
    // Step back over continuation bytes to the start of the cut character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}
