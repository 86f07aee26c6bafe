/*
 * Rewrites log text in passes, each working on the output of the one before: XML redaction,
 * name=value parameters, header lines, user info in URLs, and last the caller's own secrets. These
 * become a hash, so that one session can still be followed through a log.
 */
#include "ZVLogRedactor.h"

#include <openssl/evp.h>

#include <boost/regex.hpp>

#include "ZVServiceLog.h"

std::string ZVLogRedactor::hashPrefix(const std::string& text)
{
    if (text.empty())
        return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // When the digest fails a fixed mark is returned, never the text itself.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return std::string("?");
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < 6 && i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

std::string ZVLogRedactor::redact(const std::string& text, const std::vector<std::string>& secrets)
{
    std::string out = ZVServiceLog::redactXml(text);
    // name=value in URLs and forms, and "Name: value" header lines.
    static const boost::regex params(
        "((?:token|sptoken|zonetoken|zonekey|key|splitkey|password|pass|passwd|passkey|pw|secret|auth|ticket|session|sessionid|sid|"
        "nettoken|disktoken)=)[^&\\s\"'<>]*",
        boost::regex::icase);
    // token=abc&x=1 becomes token=[elided]&x=1. The pattern asks for no word boundary in front, so
    // a longer name that ends in a listed one, such as mytoken=, loses its value too.
    out = boost::regex_replace(out, params, "$1[elided]");
    static const boost::regex headers("((?:Authorization|Proxy-Authorization|Cookie|Set-Cookie):\\s*)[^\\r\\n]*",
                                      boost::regex::icase);
    out = boost::regex_replace(out, headers, "$1[elided]");
    static const boost::regex userinfo("(\\w+://)[^/@\\s]+@");
    out = boost::regex_replace(out, userinfo, "$1***@");
    for (const std::string& s : secrets) {
        // Very short texts would also hit unrelated words, and an empty one would match at every
        // position and keep the loop below from ending.
        if (s.size() < 4)
            continue;
        const std::string hashed = "#" + hashPrefix(s);
        // The search resumes behind the inserted hash, so a replacement is never searched again.
        for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + hashed.size()))
            out.replace(at, s.size(), hashed);
    }
    return out;
}
