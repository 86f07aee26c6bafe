/*
 * Writes the SOAP envelope around a request body and takes an answer apart again. Both directions
 * rely on the service namespace: build declares it as the default one, so Session and Message need
 * no prefix, and parse looks the same elements up as namespace, caret, name. A parsed answer owns
 * its tree, and the element pointers are valid only as long as that tree lives. A body with a
 * Fault goes through faultString to interpretFaultString, which turns the server's error name into
 * a result code.
 */
#include "ZVSoapEnvelope.h"

#include <cstring>

#include <strings.h>

#include "ZVLog.h"
#include "ZVStanza.h"
#include "ZVUtil.h"

const char* const ZVSoapEnvelope::SOAP_NS = "http://schemas.xmlsoap.org/soap/envelope/";

namespace {

// One row of the table that interpretFaultString searches. Several names may share a code, as the
// session errors do with ZV_ERR_RELOGIN.
struct FaultCode {
    const char* name;
    ZVResult code;
};

// Compared in this order; the first match wins.
const FaultCode FAULT_CODES[] = {
    {"ERROR_NO_TRACKERS", ZV_ERR_TRACKER_FAILURE},
    {"ERROR_TORRENT_IS_BLACKLISTED", ZV_ERR_TORRENT_BLACKLISTED},
    {"ERROR_NODE_NOT_VERIFIED", ZV_ERR_NODE_NOT_VERIFIED},
    {"ERROR_NO_SUCH_TORRENT", ZV_ERR_UNRECOGNIZED_TORRENT},
    {"ERROR_NO_ASSOCIATED_TRACKER", ZV_ERR_TRACKER_FAILURE},
    {"ERROR_TORRENT_CANCELLED", ZV_ERR_TORRENT_CANCELLED},
    {"ERROR_TORRENT_EXPIRED", ZV_ERR_EXPIRED},
    {"ERROR_TOO_MANY_DOWNLOADS", ZV_ERR_TOO_MANY_DOWNLOADS},
    {"ERROR_BAD_INPUT", ZV_FAILURE},
    {"ERROR_INVALID_MESSAGE_TYPE", ZV_FAILURE},
    {"ERROR_INVALID_PACKAGE_FILE_EXTENSION", ZV_FAILURE},
    {"ERROR_INTERNAL", ZV_FAILURE},
    {"ERROR_NOT_AUTHORIZED", ZV_ERR_UNAUTHORIZED},
    {"ERROR_INVALID_USER_OR_PASSOWRD", ZV_ERR_UNAUTHORIZED},
    {"ERROR_INVALID_USER_OR_PASSWORD", ZV_ERR_UNAUTHORIZED},
    {"ERROR_ACCESS_DENIED", ZV_ERR_UNAUTHORIZED},
    {"ERROR_UNKNOWN_SESSION", ZV_ERR_RELOGIN},
    {"ERROR_NO_MAILERS", ZV_FAILURE},
    {"ERROR_INVALID_FROM_FIELD", ZV_ERR_BADEMAILADDR},
    {"ERROR_INVALID_TO_FIELD", ZV_ERR_BADEMAILADDR},
    {"ERROR_NUMBER_OF_RECEIPIANTS_EXCEEDS_MAXIMUM", ZV_ERR_BADEMAILADDR},
    {"ERROR_INVALID_TORRENT", ZV_FAILURE},
    {"ERROR_UNEXPECTED_SERVER_ERROR", ZV_MSG_SERVER_ERROR},
    {"ERROR_EMAIL_SENDING_FAILED", ZV_FAILURE},
    {"ERROR_PACKAGE_IS_CORRUPT", ZV_FAILURE},
    {"ERROR_PACKAGE_TOO_LARGE", ZV_ERR_PACKAGE_TOO_LARGE},
    {"ERROR_SESSION_REQUIRED", ZV_ERR_RELOGIN},
    {"ERROR_SESSION_CORRUPT", ZV_ERR_RELOGIN},
    {"ERROR_SESSION_INVALID", ZV_ERR_RELOGIN},
    {"ERROR_SESSION_EXPIRED", ZV_ERR_RELOGIN},
    {"ERROR_DUPLICATE_DSTART", ZV_ERR_DUP_DSTART},
    {"ERROR_TORRENT_NOT_SHARABLE", ZV_ERR_NOT_SHAREABLE},
    {"ERROR_INVALID_PUBLISHER_UPLOAD_TOKEN", ZV_ERR_INVALID_PUBTOKEN},
    {"ERROR_PACKAGE_EXPIRED", ZV_ERR_EXPIREDONTIME},
    {"ERROR_INVALID_TOKEN", ZV_ERR_ZONE_INVALIDTOKEN},
    {"ERROR_TOKEN_EXPIRED", ZV_ERR_ZONE_TOKENEXPIRED},
    {"ERROR_INVALID_USER_STATE", ZV_ERR_ZONE_BADUSERSTATE},
    {"ERROR_COULD_NOT_GENERATE_KEY", ZV_ERR_ZONE_CANTGENERATEKEY},
    {"ERROR_INVALID_ZONE", ZV_ERR_ZONE_INVALIDZONE},
    {"ERROR_INVALID_ZONE_KEY", ZV_ERR_ZONE_INVALIDKEY},
    {"ERROR_ZONE_NEEDS_AUTH", ZV_ERR_ZONE_NEEDSAUTH},
    {"ERROR_TOO_MANY_TORRENTS", ZV_ERR_TOOMANYTORRENTS},
    {"ERROR_INVALID_EXTENDED_TORRENT_PROPERTIES", ZV_ERR_INVALIDPUBLISHOPTION},
    {"ERROR_INVALID_HTTP_URL", ZV_ERR_INVALID_URL},
    {"ERROR_INVALID_CDN_INFO", ZV_ERR_INVALID_URL},
};

std::string attr(const std::string& text)
{
    return ZVSoapEnvelope::escape(text);
}

} // namespace

std::string ZVSoapEnvelope::escape(const std::string& text, bool high)
{
    return ZVUtil_XMLEntityEncode(text, high);
}

// Concatenates the parts in a fixed order. The body goes in as it is, so it must be well-formed
// XML already; the namespace, session id and message id are escaped first because they land inside
// double-quoted attributes.
std::string ZVSoapEnvelope::build(const std::string& ns, const std::string& sessionId, unsigned int retry,
                                  uint64_t timeStamp, const std::string& msgId, const std::string& body)
{
    const std::string nsText = attr(ns);
    const std::string idText = attr(msgId);
    const std::string sessionText = sessionId.empty() ? std::string() : attr(sessionId);
    // Holds only the part with bounded length. With a 10-digit retry and a 20-digit time stamp it
    // takes 65 characters and the terminator; the message id can be of any length and is appended
    // separately.
    char message[96];
    std::snprintf(message, sizeof(message), "<Message retry=\"%u\" timeStamp=\"%llu\" id=\"", retry,
                  static_cast<unsigned long long>(timeStamp));
    std::string out;
    out.reserve(body.size() + nsText.size() + idText.size() + sessionText.size() + 256);
    out += "<?xml version=\"1.0\"?> ";
    out += "<soapenv:Envelope xmlns:soapenv=\"";
    out += SOAP_NS;
    out += "\" xmlns=\"";
    out += nsText;
    out += "\"> ";
    out += "<soapenv:Header> ";
    // Without a session the element is left out altogether, not sent with an empty id.
    if (!sessionId.empty()) {
        out += "<Session id=\"";
        out += sessionText;
        out += "\"/> ";
    }
    out += message;
    out += idText;
    out += "\"/> </soapenv:Header>";
    out += "<soapenv:Body> ";
    out += body;
    out += " </soapenv:Body>";
    out += "</soapenv:Envelope>";
    return out;
}

// Resets the answer first, so nothing from an earlier parse survives. Null or malformed text
// leaves parsed false and the element pointers null, and a caller has to check them before use.
void ZVSoapEnvelope::parse(const char* text, size_t length, const std::string& ns, Answer* out)
{
    *out = Answer();
    if (!text)
        return;
    const char* start = text;
    size_t n = length;
    if (n >= 5 && strncasecmp(text, "<?xml", 5) == 0) {
        // The search is bounded by the length, not by a terminator. For a 21-character declaration
        // followed by a 4-character element, start moves to offset 21 and n becomes 4. Without any
        // ">" the whole text goes to the parser.
        const char* gt = static_cast<const char*>(std::memchr(text, '>', n));
        if (gt) {
            start = gt + 1;
            n = length - static_cast<size_t>(start - text);
        }
    }
    out->tree.reset(new ZVStanza());
    out->tree->loadXMLMultiple(ZVByteRange(start, static_cast<uint32_t>(n)), true);
    out->parsed = out->tree->ok;
    if (!out->parsed)
        return;
    const std::string soap(SOAP_NS);
    out->envelope = out->tree->findStanza(soap + "^Envelope");
    if (out->envelope)
        out->header = out->envelope->findStanza(soap + "^Header");
    if (out->header)
        out->body = out->envelope->findStanza(soap + "^Body");
    // Also covers a missing envelope, since header is only looked up inside one. The ids then stay
    // empty and zoneAuth null.
    if (!out->header)
        return;
    const ZVStanza* session = out->header->findStanza(ns + "^Session");
    if (session)
        out->sessionId = session->findAttrValue("id");
    const ZVStanza* message = out->header->findStanza(ns + "^Message");
    if (message)
        out->messageId = message->findAttrValue("id");
    out->zoneAuth = out->header->findStanza(ns + "^ZoneAuth");
}

const ZVStanza* ZVSoapEnvelope::fault(const ZVStanza* body)
{
    return body ? body->findStanza(std::string(SOAP_NS) + "^Fault") : nullptr;
}

std::string ZVSoapEnvelope::faultString(const ZVStanza* body)
{
    const ZVStanza* f = fault(body);
    if (!f)
        return std::string();
    // Unqualified as a rule, but a server whose envelope declares a default
    // namespace puts it in that one.
    for (const boost::shared_ptr<ZVStanza>& child : f->children) {
        // Compares only what follows the last caret, so "ns^faultstring" and plain "faultstring"
        // both match, in either case. The first matching child wins.
        const size_t caret = child->tag.rfind('^');
        const std::string local = caret == std::string::npos ? child->tag : child->tag.substr(caret + 1);
        if (strcasecmp(local.c_str(), "faultstring") == 0)
            return child->text;
    }
    return std::string();
}

ZVResult ZVSoapEnvelope::interpretFaultString(const std::string& text)
{
    ZVLOG_DEBUG("Interpreting server error string: %s", text.c_str());
    // The whole name must match, ignoring case but not spaces: "error_session_expired" gives
    // ZV_ERR_RELOGIN, while the same name with a trailing space falls through to the warning and
    // ZV_FAILURE.
    for (const FaultCode& f : FAULT_CODES) {
        if (strcasecmp(f.name, text.c_str()) == 0)
            return f.code;
    }
    ZVLOG_WARN("Got unrecognized error code '%s' from the server", text.c_str());
    return ZV_FAILURE;
}
