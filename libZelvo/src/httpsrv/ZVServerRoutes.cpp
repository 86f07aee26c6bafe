/*
 * Serves the local HTTP server's built-in paths: status pages, player embed pages and their
 * assets, media streams, cross-domain policy files and calls meant for the application. Each
 * handler is a small function object that tests req->url and returns false to leave the request to
 * others, or true once it has taken it. A taken request is answered on the spot, turned into a
 * stream, or passed to the ZVRestHandler that the server host holds, which may not be registered
 * yet. ZVServer_addRoutes installs handlers on the HTTP server together with a test that says
 * which unclaimed requests are worth offering again.
 */
#include "ZVServerRoutes.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include <boost/bind/bind.hpp>

#include "ZVHttpReq.h"
#include "ZVHttpServer.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVLocalServerHost.h"
#include "ZVRestHandler.h"
#include "ZVUrlEncoder.h"
#include "FlvCode.h"
#include "ZVServerGoodies.h"
#include "ZVHttpStreamServices.h"
#include "SwfObject.h"

namespace {

// Where a browser without the plug-in is sent.
const char ZV_QUICKTIME_CODEBASE_URL[] = "http://www.apple.com/qtactivex/qtplugin.cab";
const char ZV_QUICKTIME_PLUGINS_URL[] = "http://www.apple.com/quicktime/download/";
const char ZV_FLASH_PLAYER_URL[] = "http://www.adobe.com/go/getflashplayer";

// A path shorter than the prefix simply compares unequal, so "/str" does not match "/stream" and
// no length check is needed first. The match is by characters, not by path segments: "/streams"
// matches "/stream" too.
bool routeHasPrefix(const std::string& path, const char* prefix)
{
    return path.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

std::vector<char> routeBytes(const std::string& text)
{
    return std::vector<char>(text.begin(), text.end());
}

// Attribute text for a domain from the settings; the policy files stay
// well-formed whatever a setting holds.
std::string policyAttribute(const std::string& text)
{
    std::string out;
    // One pass over the input, so the ampersand of an entity just written is not escaped again:
    // a&b" becomes a&amp;b&quot;.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // Control characters, tab and newline included, are dropped. Without the cast, bytes
            // of 0x80 and up would be negative where char is signed, and UTF-8 text would be lost
            // with them.
            if (static_cast<unsigned char>(c) >= 0x20)
                out += c;
        }
    }
    return out;
}

}  // namespace

// The embed handlers place this result in quoted attributes and in a script string with no further
// escaping, so they depend on the encoding to keep quotes and angle brackets out.
std::string ZVServer_encodePathPart(const std::string& text)
{
    return ZVUrlEncoder_encodeUnreserved(ZVByteRange(text), true);
}

// An empty list still gives a complete document, one whose root element names no domain.
std::vector<char> ZVServer_crossDomainXml(const std::vector<std::string>& domains)
{
    std::string xml = "<cross-domain-policy>\n";
    for (const std::string& d : domains)
        xml += "\t<allow-access-from domain=\"" + policyAttribute(d) + "\" to-ports=\"*\" />\n";
    xml += "</cross-domain-policy>\n";
    return routeBytes(xml);
}

std::vector<char> ZVServer_clientAccessPolicyXml(const std::vector<std::string>& domains)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<access-policy>\n"
                      "\t<cross-domain-access>\n"
                      "\t\t<policy>\n"
                      "\t\t\t<allow-from http-request-headers=\"*\">\n";
    for (const std::string& d : domains)
        xml += "\t\t\t\t<domain uri=\"" + policyAttribute(d) + "\"/>\n";
    xml += "\t\t\t</allow-from>\n"
           "\t\t\t<grant-to>\n"
           "\t\t\t\t<resource path=\"/\" include-subpaths=\"true\"/>\n"
           "\t\t\t</grant-to>\n"
           "\t\t</policy>\n"
           "\t</cross-domain-access>\n"
           "</access-policy>\n";
    return routeBytes(xml);
}

bool ZVServerGoodiesHandler::operator()(boost::shared_ptr<ZVHttpReq>& req) const
{
    // The whole path is compared, because "/" taken as a prefix would match every path and hide
    // the handlers registered after this one.
    if (req->url != "/")
        return false;
    req->respond(200, "text/html", routeBytes(ZVServerGoodiesHandler_goodiesHtml()));
    return true;
}

bool ZVServerGoodiesJson::operator()(boost::shared_ptr<ZVHttpReq>& req) const
{
    if (req->url != "/data")
        return false;
    req->respond(200, "application/json", ZVServerGoodiesJson_createJsonResponse(*m_server));
    return true;
}

bool ZVServerQuicktimeEmbed::operator()(boost::shared_ptr<ZVHttpReq>& req) const
{
    // Has to stay an array: sizeof(prefix) - 1 below is the prefix length, 17 here, and with a
    // pointer it would be the pointer's size less one.
    static const char prefix[] = "/embed/quicktime/";
    if (!routeHasPrefix(req->url, prefix))
        return false;
    // The prefix test guarantees that substr starts within the path; when nothing follows the
    // prefix, the encoded part is empty.
    const std::string src =
        "/stream/" + ZVServer_encodePathPart(req->url.substr(sizeof(prefix) - 1)) + "?mimeType=video/quicktime";
    std::string page;
    page += "<html>\n<head>\n<title>Quicktime Embed</title>\n</head>\n<body>\n";
    page += "<OBJECT CLASSID=\"clsid:02BF25D5-8C17-4B23-BC80-D3488ABDDC6B\" HEIGHT=\"480\" WIDTH=\"720\" CODEBASE=\"";
    page += ZV_QUICKTIME_CODEBASE_URL;
    page += "\">\n";
    page += "<PARAM NAME=\"SRC\" VALUE=\"" + src + "\">\n";
    page += "<PARAM NAME=\"AUTOPLAY\" VALUE=\"true\">\n";
    page += "<PARAM NAME=\"CONTROLLER\" VALUE=\"true\">\n";
    page += "<PARAM NAME=\"LOOP\" VALUE=\"false\">\n";
    // Repeats the same source and settings for browsers that ignore the ActiveX class of the
    // OBJECT element and use the nested EMBED instead.
    page += "<EMBED SRC=\"" + src +
            "\" HEIGHT=\"480\" WIDTH=\"720\" AUTOPLAY=\"true\" CONTROLLER=\"true\" LOOP=\"false\" "
            "TYPE=\"video/quicktime\" AllowEmbedTagOverrides=\"True\" PLUGINSPAGE=\"";
    page += ZV_QUICKTIME_PLUGINS_URL;
    page += "\">\n</EMBED>\n</OBJECT>\n</body>\n</html>\n";
    req->respond(200, "text/html", routeBytes(page));
    return true;
}

namespace {

// The host part of the sending page's Origin, else of its Referer.
std::string pageHost(const ZVHttpReq& req)
{
    std::string url;
    // Origin is looked for first; when it is absent or empty, the loop goes on to Referer. Within
    // one name the first matching header decides.
    for (const char* name : {"origin", "referer"}) {
        for (const auto& h : req.headers) {
            // The lengths must agree first, since strncasecmp stops after h.first.size()
            // characters and would otherwise accept a header called "orig" as "origin".
            if (h.first.size() == std::strlen(name) && strncasecmp(h.first.c_str(), name, h.first.size()) == 0) {
                url = h.second;
                break;
            }
        }
        if (!url.empty())
            break;
    }
    if (url.empty()) {
        // A page can withhold both (a no-referrer policy), but a browser
        // still says that a page sent the request: such a page is one of no
        // site we know, never a local program. "none" is the user's own
        // navigation.
        for (const auto& h : req.headers) {
            if (strcasecmp(h.first.c_str(), "sec-fetch-site") == 0 && strcasecmp(h.second.c_str(), "none") != 0)
                return "null";
        }
        return std::string();
    }
    const size_t scheme = url.find("://");
    // Browsers send the bare word null for an opaque origin. It has no scheme and is passed on as
    // it stands, the same value as the one returned above for a page that withholds both headers.
    if (scheme == std::string::npos)
        return url == "null" ? url : std::string();
    const size_t start = scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    const size_t colon = authority.rfind(':');
    // A closing bracket after the last colon means the colon belongs to an IPv6 address, not to a
    // port: [::1] is kept whole, while [::1]:8080 loses its port.
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos)
        authority.erase(colon);
    // Host names do not depend on case, so one spelling is handed on for comparison. The unsigned
    // cast matters because tolower is undefined for negative values other than EOF.
    for (char& c : authority)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return authority;
}

} // namespace

bool ZVServerStreamHandler::operator()(boost::shared_ptr<ZVHttpReq>& req) const
{
    if (!routeHasPrefix(req->url, "/stream"))
        return false;
    const std::string packageUrl = req->lookupParamStr("packageUrl");
    const std::string live = req->lookupParamStr("live");
    // With neither parameter the path names something this server streams itself; either one of
    // them makes it a request for the application's handler.
    if (packageUrl.empty() && live.empty()) {
        req->startStream(m_server->getNetCore(), m_server->createStreamServices(), ZVHttpTransferStream::ZV_STREAM_FILE, std::string(),
                         std::string());
        return true;
    }
    const boost::shared_ptr<ZVRestHandler>& rest = m_server->getRestHandler();
    if (!rest)
        return false;  // offered again: the application may register in time
    req->keepAfterAnswer = true;
    // Only the id, path, parameters and page host are handed over. Returning true means the
    // request is taken, although no answer has been written here; keepAfterAnswer is set
    // beforehand so that it holds however soon the answer comes.
    rest->onRequestFrom(req->id, req->url, req->params, pageHost(*req));
    return true;
}

bool ZVServerFlvPseudoStreamHandler::operator()(boost::shared_ptr<ZVHttpReq>& req) const
{
    if (!routeHasPrefix(req->url, "/flvPseudoStream"))
        return false;
    // The services are created before the request is touched, so when that throws, the request can
    // still be left to others by returning false. startStream stays outside the try block and its
    // exceptions are not caught here.
    boost::shared_ptr<ZVHttpStreamServices> services;
    try {
        services = m_server->createStreamServices();
    } catch (const std::exception&) {
        ZVLOG_OBJ_DEBUG(this, "failed to handle flvPseudoStream request");
        return false;
    }
    req->startStream(m_server->getNetCore(), services, ZVHttpTransferStream::ZV_STREAM_FLV, std::string(),
                     std::string());
    return true;
}

bool ZVServerFlashEmbed::operator()(boost::shared_ptr<ZVHttpReq>& req) const
{
    // The closing slash keeps "/embed/flvplayer.swf", which belongs to ZVServerFlvPlayer, from
    // matching this handler.
    static const char prefix[] = "/embed/flv/";
    if (!routeHasPrefix(req->url, prefix))
        return false;
    const std::string remainder = ZVServer_encodePathPart(req->url.substr(sizeof(prefix) - 1));
    const std::string port = std::to_string(m_port);
    std::string page;
    page += "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
            "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n";
    page += "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\" lang=\"en\">\n<head>\n";
    page += "<title>Embedded Flash Player</title>\n";
    page += "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\n";
    page += "<script type=\"text/javascript\" src=\"/embed/swfobject.js\"></script>\n</head>\n<body>\n";
    page += "<div id=\"video\"><p id=\"player1\"><a href=\"";
    page += ZV_FLASH_PLAYER_URL;
    page += "\">Get the Flash Player</a> to see this video.</p></div>\n";
    page += "<script type=\"text/javascript\">\n";
    page += "var fileURL = \"http://localhost:" + port + "/stream/" + remainder + "/foo.flv\";\n";
    // The page works only together with the two handlers below, which serve this player and the
    // script that defines SWFObject; their paths must change together.
    page += "var so = new SWFObject(\"/embed/flvplayer.swf\",\"single\",\"600\",\"444\",\"7\");\n";
    page += "so.addVariable(\"autostart\",\"true\");\n";
    page += "so.addVariable(\"streamscript\",\"../flvPseudoStream\");\n";
    page += "so.addParam(\"allowfullscreen\",\"true\");\n";
    page += "so.addVariable(\"file\",fileURL);\n";
    page += "so.write(\"video\");\n";
    page += "</script>\n</body>\n</html>\n";
    req->respond(200, "text/html", routeBytes(page));
    return true;
}

bool ZVServerSwfObject::operator()(boost::shared_ptr<ZVHttpReq>& req) const
{
    if (req->url != "/embed/swfobject.js")
        return false;
    req->respond(200, "text/javascript", GetSwfObject());
    return true;
}

bool ZVServerFlvPlayer::operator()(boost::shared_ptr<ZVHttpReq>& req) const
{
    if (req->url != "/embed/flvplayer.swf")
        return false;
    req->respond(200, "application/x-shockwave-flash", GetFlvPlayer());
    return true;
}

bool ZVServerNoSp::operator()(boost::shared_ptr<ZVHttpReq>& req) const
{
    if (req->url != "/nosp")
        return false;
    const boost::shared_ptr<ZVRestHandler>& rest = m_server->getRestHandler();
    // Without a registered rest handler there is nothing to check the token with, so the request
    // is denied; the null test has to come first. A denial also returns true, which ends the
    // routing.
    if (!rest || !rest->isNetTokenValidated(req->lookupParamStr("netToken"))) {
        req->respond(403, "text/plain", routeBytes("denied"));
        return true;
    }
    // The flag is set before the notification, so code reacting to it already finds the new value
    // on the server.
    m_server->setNoSp(true);
    m_server->getNetCore().notifyNoSp();
    req->respond(200, "text/html", routeBytes("<html><body>NoSp flag turned on</body></html>"));
    return true;
}

bool ZVServerCrossDomainXml::operator()(boost::shared_ptr<ZVHttpReq>& req) const
{
    if (!routeHasPrefix(req->url, "/crossdomain.xml"))
        return false;
    // The domains are read at each request, not at registration, so a changed list shows in the
    // next answer.
    req->respond(200, "text/xml", ZVServer_crossDomainXml(m_server->getPolicyDomains()));
    return true;
}

bool ZVServerClientAccessPolicyXml::operator()(boost::shared_ptr<ZVHttpReq>& req) const
{
    if (!routeHasPrefix(req->url, "/clientaccesspolicy.xml"))
        return false;
    req->respond(200, "text/xml", ZVServer_clientAccessPolicyXml(m_server->getPolicyDomains()));
    return true;
}

namespace {

// Shared by ZVServerRestHandler and the retry test, so that requests held for a later try are ones
// that handler would take.
bool isRestPath(const std::string& path)
{
    return routeHasPrefix(path, "/rest/") || routeHasPrefix(path, "/downloadStream") ||
           routeHasPrefix(path, "/package");
}

} // namespace

// True only while no rest handler is registered: /rest/x is worth another try until then, whereas
// /foo never is.
bool ZVServer_mayRouteLater(ZVLocalServerHost& server, const ZVHttpReq& req)
{
    return !server.getRestHandler() && isRestPath(req.url);
}

bool ZVServerRestHandler::operator()(boost::shared_ptr<ZVHttpReq>& req) const
{
    const boost::shared_ptr<ZVRestHandler>& rest = m_server->getRestHandler();
    if (!rest)
        return false;
    const std::string& path = req->url;
    if (!isRestPath(path))
        return false;
    // Pages poll these calls many times a second: their answers keep the
    // connection when the client does.
    req->keepAfterAnswer = true;
    rest->onRequestFrom(req->id, path, req->params, pageHost(*req));
    return true;
}

void ZVServer_addRoutes(ZVLocalServerHost& server)
{
    ZVHttpServer* http = server.getHttpServer();
    if (http == nullptr)
        return;
    // The port is copied into the Flash page handler here, so it must be settled before the routes
    // are added; a later change would not reach the generated page.
    const uint16_t port = server.getLocalPort();
    http->addHandler(ZVServerGoodiesHandler());
    // Handlers given this pointer use it on later requests, so the server host must outlive their
    // registration.
    http->addHandler(ZVServerGoodiesJson(&server));
    http->addHandler(ZVServerQuicktimeEmbed());
    http->addHandler(ZVServerStreamHandler(&server));
    http->addHandler(ZVServerFlvPseudoStreamHandler(&server));
    http->addHandler(ZVServerFlashEmbed(port));
    http->addHandler(ZVServerSwfObject());
    http->addHandler(ZVServerFlvPlayer());
    http->addHandler(ZVServerNoSp(&server));
    http->addHandler(ZVServerCrossDomainXml(&server));
    http->addHandler(ZVServerClientAccessPolicyXml(&server));
    // bind copies its arguments by default; boost::ref makes the test consult this very server,
    // and so see a rest handler registered later.
    http->setRetryTest(boost::bind(&ZVServer_mayRouteLater, boost::ref(server), boost::placeholders::_1));
}
