/*
 * Shortens service traffic for the log, putting byte counts or markers in place of secret values.
 * redactXml goes through a message once from left to right with two positions: i is where the
 * search goes on, copied is where the pending output begins. Moving copied forward without
 * appending is what drops text. It works on raw bytes and needs no well-formed XML, so incomplete
 * messages can be logged too. The other functions treat session ids, URLs and header lines.
 */
#include "ZVServiceLog.h"

#include <cstring>

#include <strings.h>

namespace {

// Elements whose text is a secret (any case: answers vary). The mail's
// fields travel inside emailInfo, which goes whole; an error page's body
// stays readable.
const char* const SECRET_ELEMENTS[] = {
    "packageFile", "token", "zoneToken", "zoneKey", "publisherUploadToken", "SpToken", "splitkey",
    "sessionId", "password", "emailInfo", nullptr};

// The length is compared first because name points into the message and has no terminator of its
// own, and because "tokens" must not match "token".
bool isSecret(const char* name, size_t length)
{
    for (const char* const* p = SECRET_ELEMENTS; *p; ++p) {
        if (std::strlen(*p) == length && strncasecmp(*p, name, length) == 0)
            return true;
    }
    return false;
}

bool isNameChar(char c)
{
    return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '/' && c != '>' && c != '\0';
}

// Finds needle in [from, end) of text.
size_t findIn(const char* text, size_t from, size_t end, const std::string& needle)
{
    if (needle.empty() || end < needle.size())
        return std::string::npos;
    for (size_t i = from; i + needle.size() <= end; ++i) {
        if (text[i] == needle[0] && std::memcmp(text + i, needle.data(), needle.size()) == 0)
            return i;
    }
    return std::string::npos;
}

} // namespace

// Keeps enough of an id to tell sessions apart: "abcdefgh" becomes "abcd...(8)". With 4 characters
// or fewer the prefix would be the whole id, so "abc" becomes just "(3)".
std::string ZVServiceLog::sessionId(const std::string& id)
{
    if (id.size() <= 4)
        return "(" + std::to_string(id.size()) + ")";
    return id.substr(0, 4) + "...(" + std::to_string(id.size()) + ")";
}

std::string ZVServiceLog::redactXml(const std::string& text)
{
    return redactXml(text.data(), text.size());
}

std::string ZVServiceLog::redactXml(const char* text, size_t length)
{
    std::string out;
    if (!text)
        return out;
    out.reserve(length < 4096 ? length : 4096);
    size_t copied = 0; // text[copied..i) is still to be copied
    size_t i = 0;
    while (i < length) {
        const char* lt = static_cast<const char*>(std::memchr(text + i, '<', length - i));
        if (!lt)
            break;
        const size_t open = static_cast<size_t>(lt - text);
        size_t p = open + 1;
        // Only the opening characters are stepped over, so elements inside an XML comment are
        // still examined.
        if (p >= length || text[p] == '/' || text[p] == '?' || text[p] == '!') {
            i = p;
            continue;
        }
        const size_t nameStart = p;
        while (p < length && isNameChar(text[p]))
            ++p;
        const size_t nameEnd = p;
        // A namespace prefix is ignored for matching: "<a:token>" is treated as "token". The full
        // name is kept for finding the closing tag.
        const char* colon = static_cast<const char*>(std::memchr(text + nameStart, ':', nameEnd - nameStart));
        const size_t localStart = colon ? static_cast<size_t>(colon - text) + 1 : nameStart;
        const char* gt = static_cast<const char*>(std::memchr(text + nameEnd, '>', length - nameEnd));
        if (!gt)
            break;
        const size_t tagEnd = static_cast<size_t>(gt - text) + 1;
        // The index stays in range, because at least the "<" stands before the ">".
        const bool selfClosing = text[tagEnd - 2] == '/';
        const size_t localLength = nameEnd - localStart;
        if (localLength == 7 && strncasecmp(text + localStart, "Session", 7) == 0) {
            // The id attribute keeps its prefix only.
            const size_t at = findIn(text, nameEnd, tagEnd, "id=\"");
            if (at != std::string::npos) {
                // Skips the 4 characters of the searched text, up to the first one of the value.
                const size_t valueStart = at + 4;
                const char* q = static_cast<const char*>(std::memchr(text + valueStart, '"', tagEnd - valueStart));
                if (q) {
                    const size_t valueEnd = static_cast<size_t>(q - text);
                    out.append(text + copied, valueStart - copied);
                    out += sessionId(std::string(text + valueStart, valueEnd - valueStart));
                    // The closing quote is left for the next append, so an id of "abcdefgh" is
                    // logged as id="abcd...(8)" with the rest of the tag intact.
                    copied = valueEnd;
                }
            }
            i = tagEnd;
            continue;
        }
        // Going on at tagEnd, not behind the closing tag, lets secret elements nested in an
        // ordinary one be found.
        if (selfClosing || !isSecret(text + localStart, localLength)) {
            i = tagEnd;
            continue;
        }
        // Built from the name as written, with prefix and case; if no closing tag matches exactly,
        // the rest of the message is elided.
        const std::string close = "</" + std::string(text + nameStart, nameEnd - nameStart) + ">";
        const size_t closeAt = findIn(text, tagEnd, length, close);
        if (closeAt == std::string::npos) {
            // Unclosed: nothing after it is shown.
            out.append(text + copied, tagEnd - copied);
            out += "[" + std::to_string(length - tagEnd) + " bytes elided]";
            return out;
        }
        out.append(text + copied, tagEnd - copied);
        // The content is skipped by this jump; the closing tag is still pending and goes out with
        // the next append.
        copied = closeAt;
        if (localLength == 11 && strncasecmp(text + localStart, "packageFile", 11) == 0) {
            // "<packageFile>\r\n ... n bytes of package file ...\r\n</packageFile>"
            size_t from = tagEnd;
            if (closeAt - tagEnd >= 2 && text[tagEnd] == '\r' && text[tagEnd + 1] == '\n') {
                out += "\r\n";
                from += 2;
            }
            // Walks back to just behind the last carriage return, then one more onto it, so the
            // final line end is kept. For "\r\nDATA\r\n" from is 2 and lastCr ends at 6, which
            // reports 4 bytes. Without a carriage return the count runs to closeAt.
            size_t lastCr = closeAt;
            while (lastCr > from && text[lastCr - 1] != '\r')
                --lastCr;
            lastCr = lastCr > from ? lastCr - 1 : closeAt;
            out += " ... " + std::to_string(lastCr - from) + " bytes of package file ...";
            copied = lastCr;
        } else {
            out += "[" + std::to_string(closeAt - tagEnd) + " bytes elided]";
        }
        // The search resumes behind the closing tag, so nothing inside the elided content is taken
        // for an element.
        i = closeAt + close.size();
    }
    // Also reached by the breaks above, so this writes whatever is pending up to the end of the
    // message.
    out.append(text + copied, length - copied);
    return out;
}

std::string ZVServiceLog::url(const std::string& u)
{
    const size_t scheme = u.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = u.find_first_of("/?#", start);
    const size_t at = u.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start)
        return u;
    return u.substr(0, start) + "***" + u.substr(at);
}

std::string ZVServiceLog::headers(const std::string& lines)
{
    std::string out;
    size_t from = 0;
    while (from < lines.size()) {
        size_t end = lines.find("\r\n", from);
        // The line end is counted as part of the line, so other headers are copied byte for byte;
        // a last line without one is accepted.
        end = end == std::string::npos ? lines.size() : end + 2;
        const std::string line = lines.substr(from, end - from);
        // 14 is the length of "Authorization:" with its colon; the name matches in any case.
        if (line.size() >= 14 && strncasecmp(line.c_str(), "Authorization:", 14) == 0)
            out += "Authorization: [elided]\r\n";
        else
            out += line;
        from = end;
    }
    return out;
}
