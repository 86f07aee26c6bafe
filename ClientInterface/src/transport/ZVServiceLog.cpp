#include "ZVServiceLog.h"

#include <algorithm>
#include <cstring>

#include <strings.h>

namespace {

// Elements whose whole text is a secret (any case, any prefix: answers
// vary). The mail's fields travel inside emailInfo, which goes whole; an
// error page's body stays readable.
const char* const SECRET_ELEMENTS[] = {
    "packageFile", "token", "zoneToken", "zoneKey", "publisherUploadToken", "SpToken", "splitkey", "sessionId",
    "password", "emailInfo", "emails", "email", "fullName", "userName", "from", "to", "subject", "ussData",
    "passkey", nullptr};
// Elements whose text is a URL that may carry a ticket or a passkey: only
// its scheme and host stay.
const char* const URL_ELEMENTS[] = {"tracker", "trackerURL", "authUrl", "packageURL", "downloadUrl", nullptr};
// Attributes whose value is a secret, on any element.
const char* const SECRET_ATTRIBUTES[] = {"sid", "token", "key", "password", "passkey", "ticket", nullptr};
const char* const URL_ATTRIBUTES[] = {"authUrl", "url", nullptr};

bool listed(const char* const* list, const char* name, size_t length)
{
    for (const char* const* p = list; *p; ++p) {
        if (std::strlen(*p) == length && strncasecmp(*p, name, length) == 0)
            return true;
    }
    return false;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isNameChar(char c)
{
    return !isSpace(c) && c != '/' && c != '>' && c != '=' && c != '"' && c != '\'' && c != '<' && c != '\0';
}

// The part of a name after its prefix.
void localName(const char* text, size_t start, size_t end, size_t* localStart)
{
    const char* colon = static_cast<const char*>(std::memchr(text + start, ':', end - start));
    *localStart = colon ? static_cast<size_t>(colon - text) + 1 : start;
}

// Finds needle in [from, end) of text, without regard to case.
size_t findNoCase(const char* text, size_t from, size_t end, const std::string& needle)
{
    if (needle.empty() || end < needle.size())
        return std::string::npos;
    for (size_t i = from; i + needle.size() <= end; ++i) {
        if (strncasecmp(text + i, needle.data(), needle.size()) == 0)
            return i;
    }
    return std::string::npos;
}

std::string elided(size_t n)
{
    return "[" + std::to_string(n) + " bytes elided]";
}

} // namespace

std::string ZVServiceLog::urlHost(const std::string& u)
{
    const size_t scheme = u.find("://");
    if (scheme == std::string::npos)
        return u.empty() ? u : elided(u.size());
    const size_t start = scheme + 3;
    const size_t end = std::min(u.find_first_of("/?#", start), u.size());
    const size_t at = u.rfind('@', end - 1);
    const size_t host = at != std::string::npos && at >= start ? at + 1 : start;
    std::string out = u.substr(0, start) + u.substr(host, end - host);
    if (end < u.size())
        out += "/" + elided(u.size() - end);
    return out;
}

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

// One pass over the text as XML: every start tag's name and attributes are
// read as a parser reads them (either quote, blanks around "=", any prefix),
// so a secret is known by its name, not by one spelling of its markup. What
// is not markup is copied as it is.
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
        if (p >= length || text[p] == '/' || text[p] == '?' || text[p] == '!') {
            i = p;
            continue;
        }
        const size_t nameStart = p;
        while (p < length && isNameChar(text[p]))
            ++p;
        const size_t nameEnd = p;
        if (nameEnd == nameStart) {
            i = p;
            continue;
        }
        // Where this tag began in both texts: a tag cut short takes back what
        // its attributes had added.
        const size_t outAtTag = out.size();
        const size_t copiedAtTag = copied;
        size_t localStart = nameStart;
        localName(text, nameStart, nameEnd, &localStart);
        const size_t localLength = nameEnd - localStart;
        const bool sessionElement = localLength == 7 && strncasecmp(text + localStart, "Session", 7) == 0;
        // The attributes, up to the end of the tag.
        bool selfClosing = false;
        bool closed = false;
        while (p < length) {
            while (p < length && isSpace(text[p]))
                ++p;
            // A "<" outside a quoted value ends no tag a parser would
            // accept: what follows is read as cut short, so that a tag of
            // its own (a secret's) is not taken for this one's attributes.
            if (p >= length || text[p] == '<')
                break;
            if (text[p] == '>') {
                closed = true;
                ++p;
                break;
            }
            if (text[p] == '/') {
                selfClosing = p + 1 < length && text[p + 1] == '>';
                ++p;
                continue;
            }
            const size_t attrStart = p;
            while (p < length && isNameChar(text[p]))
                ++p;
            const size_t attrEnd = p;
            if (attrEnd == attrStart) {
                if (text[p] == '<')
                    break;
                ++p; // stray character: step over it
                continue;
            }
            while (p < length && isSpace(text[p]))
                ++p;
            if (p >= length || text[p] != '=')
                continue;
            ++p;
            while (p < length && isSpace(text[p]))
                ++p;
            if (p >= length)
                break;
            size_t valueStart = p;
            size_t valueEnd;
            if (text[p] == '"' || text[p] == '\'') {
                const char* q = static_cast<const char*>(std::memchr(text + p + 1, text[p], length - p - 1));
                valueStart = p + 1;
                valueEnd = q ? static_cast<size_t>(q - text) : length;
                p = q ? valueEnd + 1 : length;
            } else {
                while (p < length && !isSpace(text[p]) && text[p] != '>' && text[p] != '<')
                    ++p;
                valueEnd = p;
            }
            size_t attrLocal = attrStart;
            localName(text, attrStart, attrEnd, &attrLocal);
            const char* a = text + attrLocal;
            const size_t al = attrEnd - attrLocal;
            const std::string value(text + valueStart, valueEnd - valueStart);
            std::string shown;
            bool replace = true;
            if (sessionElement && al == 2 && strncasecmp(a, "id", 2) == 0)
                shown = sessionId(value);
            else if (listed(SECRET_ATTRIBUTES, a, al))
                shown = elided(value.size());
            else if (listed(URL_ATTRIBUTES, a, al))
                shown = urlHost(value);
            else
                replace = false;
            if (replace) {
                out.append(text + copied, valueStart - copied);
                out += shown;
                copied = valueEnd;
            }
        }
        if (!closed) {
            // A tag cut short: nothing of it after its name is shown.
            out.resize(outAtTag);
            out.append(text + copiedAtTag, nameEnd - copiedAtTag);
            out += elided(length - nameEnd);
            return out;
        }
        const size_t tagEnd = p;
        const bool secret = listed(SECRET_ELEMENTS, text + localStart, localLength);
        const bool urlText = listed(URL_ELEMENTS, text + localStart, localLength);
        if (selfClosing || (!secret && !urlText)) {
            i = tagEnd;
            continue;
        }
        // The closing tag of this element, with any prefix.
        const std::string local(text + localStart, localLength);
        size_t closeAt = std::string::npos;
        size_t closeEnd = std::string::npos;
        for (size_t from = tagEnd; from < length;) {
            const size_t at = findNoCase(text, from, length, "</");
            if (at == std::string::npos)
                break;
            size_t q = at + 2;
            const size_t cn = q;
            while (q < length && isNameChar(text[q]))
                ++q;
            size_t cl = cn;
            localName(text, cn, q, &cl);
            const bool same = q - cl == local.size() && strncasecmp(text + cl, local.data(), local.size()) == 0;
            while (q < length && isSpace(text[q]))
                ++q;
            if (same && q < length && text[q] == '>') {
                closeAt = at;
                closeEnd = q + 1;
                break;
            }
            from = at + 2;
        }
        if (closeAt == std::string::npos) {
            // Unclosed: nothing after it is shown.
            out.append(text + copied, tagEnd - copied);
            out += elided(length - tagEnd);
            return out;
        }
        out.append(text + copied, tagEnd - copied);
        copied = closeAt;
        if (localLength == 11 && strncasecmp(text + localStart, "packageFile", 11) == 0) {
            // "<packageFile>\r\n ... n bytes of package file ...\r\n</packageFile>"
            size_t from = tagEnd;
            if (closeAt - tagEnd >= 2 && text[tagEnd] == '\r' && text[tagEnd + 1] == '\n') {
                out += "\r\n";
                from += 2;
            }
            size_t lastCr = closeAt;
            while (lastCr > from && text[lastCr - 1] != '\r')
                --lastCr;
            lastCr = lastCr > from ? lastCr - 1 : closeAt;
            out += " ... " + std::to_string(lastCr - from) + " bytes of package file ...";
            copied = lastCr;
        } else if (urlText) {
            out += urlHost(std::string(text + tagEnd, closeAt - tagEnd));
        } else {
            out += elided(closeAt - tagEnd);
        }
        i = closeEnd;
    }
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
        end = end == std::string::npos ? lines.size() : end + 2;
        const std::string line = lines.substr(from, end - from);
        // Credentials either way: the ones we send and the cookies a
        // server hands out.
        bool secret = false;
        for (const char* name : {"Authorization:", "Proxy-Authorization:", "Cookie:", "Set-Cookie:"}) {
            const size_t n = strlen(name);
            if (line.size() >= n && strncasecmp(line.c_str(), name, n) == 0) {
                out += std::string(name, n) + " [elided]\r\n";
                secret = true;
                break;
            }
        }
        if (!secret)
            out += line;
        from = end;
    }
    return out;
}
