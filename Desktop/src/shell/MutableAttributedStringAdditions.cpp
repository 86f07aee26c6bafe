/*
 * Turns the words of a text into links. detectURLs splits the text at white space and gives each
 * word to urlForWord, which builds a candidate address from the word's form and has validUrl check
 * it. An empty result, whether no form matched or the check failed, means no link, so the caller
 * needs just one test.
 */
#include "MutableAttributedStringAdditions.h"

#include <cctype>

#include "Dialogs.h"

namespace {

bool startsWith(const std::string& s, const char* prefix)
{
    // compare clips the range to the end of s, so a word shorter than the prefix is unequal rather
    // than an error.
    const std::string p(prefix);
    return s.compare(0, p.size(), p) == 0;
}

// Addresses carry no control characters, quotes or angle brackets, and
// (unless schemeOptional) have a scheme with something after it.
bool validUrl(const std::string& url, bool schemeOptional)
{
    // unsigned char keeps UTF-8 bytes of 0x80 and above positive; as signed chars they would fall
    // below 0x21 and be refused.
    for (unsigned char c : url)
        if (c < 0x21 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`')
            return false;
    if (url.empty())
        return false;
    const std::string::size_type colon = url.find(':');
    if (schemeOptional && colon == std::string::npos)
        return true;
    // "mailto:" has its colon at 6 and a size of 7, so nothing follows the scheme and it makes no
    // link.
    if (colon == std::string::npos || colon == 0 || colon + 1 >= url.size())
        return false;
    for (std::string::size_type i = 0; i < colon; ++i)
        if (!std::isalnum(static_cast<unsigned char>(url[i])) && url[i] != '+' && url[i] != '-' && url[i] != '.')
            return false;
    return true;
}

} // namespace

std::string MutableAttributedStringAdditions::urlForWord(const std::string& word, const std::string& webSite)
{
    std::string url;
    bool schemeOptional = false;
    if (word == "Zelvo") {
        const std::string host = Dialogs::hostOfAddress(webSite);
        url = host.empty() ? std::string() : "http://" + host + "/";
    } else if (word.find("://") != std::string::npos) {
        url = word;
    } else if (startsWith(word, "www.")) {
        url = "http://" + word;
    } else if (startsWith(word, "ftp.")) {
        url = "ftp://" + word;
    } else if (startsWith(word, "gopher.")) {
        url = "gopher://" + word;
    } else if (startsWith(word, "mailto:") || startsWith(word, "zelvo:")) {
        url = word;
    } else if (word.find('@') != std::string::npos) {
        url = word;   // used as it stands
        schemeOptional = true;
    }
    return validUrl(url, schemeOptional) ? url : std::string();
}

void MutableAttributedStringAdditions::detectURLs(ui::LinkedText& text, const ui::Color& color,
                                                  const std::string& webSite)
{
    const std::string& s = text.text();
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
        const std::size_t start = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
        // White space at the end of the text leaves an empty last word.
        if (i == start)
            break;
        const std::string url = urlForWord(s.substr(start, i - start), webSite);
        if (!url.empty())
            text.addLink(ui::Range(start, i - start), url, color);
    }
}
