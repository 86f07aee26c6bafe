#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

class ZVHttpReq;
class ZVLocalServerHost;

// The fixed routes of the local HTTP server, offered every request in the
// order ZVServer_addRoutes appends them; the first that returns true owns
// the request. Paths are decoded and carry no query. Core thread.

// "/": the status page.
class ZVServerGoodiesHandler {
public:
    bool operator()(boost::shared_ptr<ZVHttpReq>& req) const;
};

// "/data": the status document.
class ZVServerGoodiesJson {
public:
    explicit ZVServerGoodiesJson(ZVLocalServerHost* server) : m_server(server) {}
    bool operator()(boost::shared_ptr<ZVHttpReq>& req) const;

private:
    ZVLocalServerHost* m_server;
};

// "/embed/quicktime/...": a page that plays the named stream in QuickTime.
class ZVServerQuicktimeEmbed {
public:
    bool operator()(boost::shared_ptr<ZVHttpReq>& req) const;
};

// "/stream...": a transfer's file, or the application's answer when the
// request names a package or a live stream.
class ZVServerStreamHandler {
public:
    explicit ZVServerStreamHandler(ZVLocalServerHost* server) : m_server(server) {}
    bool operator()(boost::shared_ptr<ZVHttpReq>& req) const;

private:
    ZVLocalServerHost* m_server;
};

// "/flvPseudoStream...": an FLV file from a byte position.
class ZVServerFlvPseudoStreamHandler {
public:
    explicit ZVServerFlvPseudoStreamHandler(ZVLocalServerHost* server) : m_server(server) {}
    bool operator()(boost::shared_ptr<ZVHttpReq>& req) const;

private:
    ZVLocalServerHost* m_server;
};

// "/embed/flv/...": a page that plays the named stream in the Flash player.
class ZVServerFlashEmbed {
public:
    explicit ZVServerFlashEmbed(uint16_t port) : m_port(port) {}
    bool operator()(boost::shared_ptr<ZVHttpReq>& req) const;

private:
    uint16_t m_port;
};

class ZVServerSwfObject {
public:
    bool operator()(boost::shared_ptr<ZVHttpReq>& req) const;
};

class ZVServerFlvPlayer {
public:
    bool operator()(boost::shared_ptr<ZVHttpReq>& req) const;
};

// "/nosp": the no-super-peer switch. It changes engine state on a GET that
// any web page can send, so it needs the application's REST net token.
class ZVServerNoSp {
public:
    explicit ZVServerNoSp(ZVLocalServerHost* server) : m_server(server) {}
    bool operator()(boost::shared_ptr<ZVHttpReq>& req) const;

private:
    ZVLocalServerHost* m_server;
};

class ZVServerCrossDomainXml {
public:
    explicit ZVServerCrossDomainXml(ZVLocalServerHost* server) : m_server(server) {}
    bool operator()(boost::shared_ptr<ZVHttpReq>& req) const;

private:
    ZVLocalServerHost* m_server;
};

class ZVServerClientAccessPolicyXml {
public:
    explicit ZVServerClientAccessPolicyXml(ZVLocalServerHost* server) : m_server(server) {}
    bool operator()(boost::shared_ptr<ZVHttpReq>& req) const;

private:
    ZVLocalServerHost* m_server;
};

// "/rest/...", "/downloadStream...", "/package...": handed to the
// application's REST handler, which answers later by request id.
class ZVServerRestHandler {
public:
    explicit ZVServerRestHandler(ZVLocalServerHost* server) : m_server(server) {}
    virtual ~ZVServerRestHandler() {}
    bool operator()(boost::shared_ptr<ZVHttpReq>& req) const;

private:
    ZVLocalServerHost* m_server;
};

// Appends routes 1 to 11 to the server's HTTP server, and makes it retry
// only the requests a later REST handler could take.
void ZVServer_addRoutes(ZVLocalServerHost& server);
// True for a REST path while the application has not registered its handler.
bool ZVServer_mayRouteLater(ZVLocalServerHost& server, const ZVHttpReq& req);

// The two plug-in policy files for the given domains; no domain grants
// nothing.
std::vector<char> ZVServer_crossDomainXml(const std::vector<std::string>& domains);
std::vector<char> ZVServer_clientAccessPolicyXml(const std::vector<std::string>& domains);

// Every byte but ASCII letters, digits and "/-._~" as %XX, so that the text
// stays inside any attribute or script string it is put in.
std::string ZVServer_encodePathPart(const std::string& text);
