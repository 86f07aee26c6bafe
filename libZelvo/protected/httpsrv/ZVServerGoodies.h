#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

class ZVBuf;
class ZVLocalServerHost;
class ZVProxySettings;

// What the status document shows, read from the engine in one pass under
// the server's mutex and rendered afterwards.
struct ZVGoodiesPeer {
    std::string pid;
    std::string ip;
    const char* protocolType = "unexpected";
    uint32_t upRate = 0;
    uint32_t downRate = 0;
    uint32_t have = 0;
    bool interested = false;
    bool peerInterested = false;
    bool choked = true;
    bool peerChoked = true;
};

struct ZVGoodiesTorrent {
    std::string infohash;
    uint64_t numPendingConns = 0;
    bool hasMetaInfo = false;
    // Why the transfer's storage stopped it (a full disk, a failed rename);
    // empty while nothing did.
    std::string error;
    std::string name;  // UTF-8
    uint64_t downloaded = 0;
    uint64_t size = 0;
    uint64_t totalPieces = 0;
    uint64_t availablePieces = 0;
    bool noP2P = false;
    bool background = false;
    std::vector<ZVGoodiesPeer> peers;
    uint64_t cdnRate = 0;
};

struct ZVGoodiesState {
    std::vector<ZVGoodiesTorrent> torrents;  // in info-hash order
    bool noSp = false;
    std::string proxySettings = "No proxy";
    std::string firewalled = "unexpected";
    std::string stunStatus = "unexpected";
    std::string stuntStatus = "unexpected";
};

// The engine status document ("/data"): every registered transfer with its
// connections and rates, the totals, the version and the connectivity
// verdicts, as JSON. Core thread; holds the server's mutex while it reads.
// The buffer goes to the connection as it is (the document runs to megabytes).
boost::shared_ptr<ZVBuf> ZVServerGoodiesJson_createJsonResponse(ZVLocalServerHost& server);
ZVGoodiesState ZVServerGoodies_collect(ZVLocalServerHost& server);
// The document for a state at a time (microseconds since 1970).
std::vector<char> ZVServerGoodies_render(const ZVGoodiesState& state, uint64_t timestamp);
boost::shared_ptr<ZVBuf> ZVServerGoodies_renderBuf(const ZVGoodiesState& state, uint64_t timestamp);

// The status page ("/"), which polls the document of the server it came
// from, whatever name the browser opened it by.
std::string ZVServerGoodiesHandler_goodiesHtml();

// The document's name for a proxy, never with its password.
std::string ZVServerGoodies_proxyText(const ZVProxySettings* proxy);
