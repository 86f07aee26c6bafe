/*
 * Produces a status view of the running server: a JSON document with its state and an HTML page
 * that fetches and shows it. The JSON is built from the inside out: goodiesPeer describes a
 * connection, goodiesTorrent gathers the peers and figures of a transfer, and
 * ZVServerGoodiesJson_createJsonResponse adds the server-wide values. GoodiesTotals is passed
 * along the way to collect the sums. The page's script reads the JSON fields by name, so a renamed
 * field has to change in both places.
 */
#include "ZVServerGoodies.h"

#include <map>

#include "ZVBitField.h"
#include "ZVConnMan.h"
#include "ZVConnectivity.h"
#include "ZVDownload.h"
#include "ZVJsonResponse.h"
#include "ZVLog.h"
#include "ZVNatType.h"
#include "ZVPeerConn.h"
#include "ZVProxySettings.h"
#include "ZVRuntime.h"
#include "ZVServer.h"
#include "ZVStorage.h"
#include "ZVStunTester.h"
#include "ZVStuntType.h"
#include "ZVSwarmConn.h"
#include "ZVTorrent.h"

// The running build's identifier; builds for other platforms and channels
// set their own.
#ifndef ZV_BUILD_ID_TEXT
#define ZV_BUILD_ID_TEXT "MG 36944"
#endif

namespace {

const char ZV_GOODIES_VERSION[] = "2.5.1.4";

// An unknown type is logged and still gets a text, so the field is a string in every case.
const char* goodiesProtocolName(ZVProtocolType type)
{
    switch (static_cast<int>(type)) {
    case 1: return "TCP";
    case 2: return "PseudoTCP";
    case 3: return "STUNT";
    default:
        ZVLOG_ERROR("unexpected protocol");
        return "unexpected";
    }
}

// Here -1 stands for a state that is not settled yet, which is why the answer is text and not a
// boolean.
const char* goodiesFirewallName(int firewalled)
{
    switch (firewalled) {
    case -1: return "maybe";
    case 0: return "no";
    case 1: return "yes";
    default: return "unexpected";
    }
}

// Rates and counts are summed in 64 bits: hundreds of fast peers or a
// long-lived engine would wrap a 32-bit total.
struct GoodiesTotals {
    uint64_t up = 0;
    uint64_t down = 0;
    uint64_t cdn = 0;
    uint64_t pending = 0;
};

// Pieces that we or an established peer hold.
uint64_t goodiesAvailablePieces(ZVTorrent& t, ZVStorage& storage, unsigned int totalPieces)
{
    // Without pieces there is nothing to look up in the bit fields.
    if (totalPieces == 0)
        return 0;
    const ZVBitField have = storage.getHave();
    // Marks the pieces already counted, so that one held by several peers counts once. With 4
    // pieces, of which we hold 0 and 1 and a peer holds 1 and 2, the result is 3.
    std::vector<bool> seen(totalPieces, false);
    uint64_t count = 0;
    for (unsigned int i = 0; i < totalPieces; ++i)
        if (have.isSet(i)) {
            seen[i] = true;
            ++count;
        }
    ZVConnMan* cm = t.getConnMan();
    // Once every piece is accounted for, the peers cannot add anything.
    if (cm == nullptr || count == totalPieces)
        return count;
    for (const auto& entry : cm->getConnections()) {
        // Connections of another kind, and those without a download object, have no bit field to
        // offer and are passed over.
        ZVSwarmConn* swarm = dynamic_cast<ZVSwarmConn*>(entry.second.get());
        ZVDownload* dl = swarm != nullptr ? swarm->getDownload() : nullptr;
        if (dl == nullptr)
            continue;
        const ZVBitField& theirs = dl->getHave();
        for (unsigned int i = 0; i < totalPieces && count < totalPieces; ++i)
            if (!seen[i] && theirs.isSet(i)) {
                seen[i] = true;
                ++count;
            }
        if (count == totalPieces)
            break;
    }
    return count;
}

// Builds the row for one connection and adds its rates to up and down, which the caller starts at
// 0. The returned object is a bare pointer that the caller has to hand on to an owner.
ZVJsonResponse::ObjectValue* goodiesPeer(ZVPeerConn& conn, uint64_t* up, uint64_t* down)
{
    ZVJsonResponse::ObjectValue* peer = new ZVJsonResponse::ObjectValue();
    // Each rate is read once, so that the row and the sums show the same figure.
    const unsigned int upRate = conn.uploadRate();
    const unsigned int downRate = conn.downloadRate();
    // Null for a connection that is not a swarm connection. Such a peer is listed with 0 pieces,
    // not interested, and choked in both directions.
    ZVSwarmConn* swarm = dynamic_cast<ZVSwarmConn*>(&conn);
    peer->addString("pid", conn.getPidStr());
    peer->addString("ip", conn.getName());
    peer->addString("protocolType", goodiesProtocolName(conn.getProtocolType()));
    peer->addInt("upRate", upRate);
    peer->addInt("downRate", downRate);
    peer->addInt("have", swarm != nullptr ? swarm->getNumHave() : 0);
    peer->addBool("interested", swarm != nullptr && swarm->amInterested());
    peer->addBool("peerInterested", conn.peerIsInterested());
    peer->addBool("choked", swarm == nullptr || swarm->amChoked());
    peer->addBool("peerChoked", swarm == nullptr || swarm->peerIsChoked());
    *up += upRate;
    *down += downRate;
    return peer;
}

// Describes one transfer and adds its figures to totals. The caller takes over the returned
// object.
ZVJsonResponse::ObjectValue* goodiesTorrent(ZVTorrent& t, GoodiesTotals& totals)
{
    ZVJsonResponse::ObjectValue* obj = new ZVJsonResponse::ObjectValue();
    ZVConnMan* cm = t.getConnMan();
    const uint64_t pending = cm != nullptr ? cm->pendingConnCount() : 0;
    obj->addString("infohash", t.getInfoHash().shortHex());
    obj->addInt("numPendingConns", pending);
    // Added before the early return below, so that transfers still waiting for their metainfo
    // count too.
    totals.pending += pending;
    ZVStorage* storage = t.getStorage();
    const bool hasMetaInfo = t.getMetaInfo() != nullptr && storage != nullptr;
    obj->addBool("hasMetaInfo", hasMetaInfo);
    // The short form ends here. The page looks at hasMetaInfo before it reads any of the later
    // fields except numPendingConns, which it also shows only for the full form.
    if (!hasMetaInfo)
        return obj;
    const uint64_t downloaded = storage->getAmountHave();
    const uint64_t size = storage->getTotalSize();
    const unsigned int totalPieces = storage->getNumPieces();
    // Held bytes as whole pieces, rounded up; the product needs more than
    // 64 bits for a large transfer.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(downloaded) * totalPieces;
    // With 250 of 1000 bytes in 10 pieces this is (2500 + 999) / 1000 = 3, that is 2.5 pieces
    // rounded up. A size of 0 would divide by zero.
    const uint64_t pieces = size == 0 ? 0 : static_cast<uint64_t>((scaled + size - 1) / size);
    obj->addString("name", t.getName());
    obj->addInt("downloaded", downloaded);
    obj->addInt("size", size);
    obj->addInt("pieces", pieces);
    obj->addInt("totalPieces", totalPieces);
    obj->addInt("availablePieces", goodiesAvailablePieces(t, *storage, totalPieces));
    obj->addBool("noP2P", t.getNoP2P());
    obj->addBool("background", t.backgroundFlag());
    // Stays an empty list when there is no connection manager; the page then shows "no peers".
    ZVJsonResponse::ArrayValue* peers = new ZVJsonResponse::ArrayValue("peer");
    uint64_t up = 0;
    uint64_t down = 0;
    if (cm != nullptr) {
        for (const auto& entry : cm->getConnections()) {
            ZVJsonResponse::ObjectValue* peer = goodiesPeer(*entry.second, &up, &down);
            peers->addOwned(peer);
        }
    }
    obj->addPair("peers", peers);
    const uint64_t cdn = cm != nullptr ? cm->httpDownloadRate() : 0;
    obj->addInt("upRate", up);
    obj->addInt("downRate", down);
    obj->addInt("cdnRate", cdn);
    // Only complete entries get this far, so the rate totals equal the sums of the rates listed
    // per transfer.
    totals.up += up;
    totals.down += down;
    totals.cdn += cdn;
    return obj;
}

}  // namespace

// Gives "No proxy" for a null pointer and an empty text for settings without a host. Otherwise
// user "u", host "h" and port 8080 give "u@h:8080"; the password affects only whether the user
// part appears and is not written out.
std::string ZVServerGoodies_proxyText(const ZVProxySettings* proxy)
{
    if (proxy == nullptr)
        return "No proxy";
    if (proxy->host.empty())
        return std::string();
    std::string text;
    if (!proxy->user.empty() || !proxy->password.empty())
        text = proxy->user + "@";
    return text + proxy->host + ":" + std::to_string(proxy->port);
}

// Builds and serialises the whole document inside the callback, so the torrent pointers are used
// only while withTorrents lends the registry. Only the finished bytes leave it, through out.
std::vector<char> ZVServerGoodiesJson_createJsonResponse(ZVServer& server)
{
    std::vector<char> out;
    server.withTorrents([&server, &out](const std::map<ZVTorrentHash, ZVTorrent*>& registry) {
        GoodiesTotals totals;
        ZVJsonResponse::ArrayValue* torrents = new ZVJsonResponse::ArrayValue("torrent");
        // The registry is ordered by hash, which compares its bytes unsigned,
        // first byte first: the order the document promises.
        for (const auto& entry : registry)
            torrents->addOwned(goodiesTorrent(*entry.second, totals));
        // The totals are complete only after the loop above, so the server-wide object must be
        // filled after it.
        ZVJsonResponse::ObjectValue* state = new ZVJsonResponse::ObjectValue();
        state->addPair("torrents", torrents);
        state->addInt("totalUp", totals.up);
        state->addInt("totalDown", totals.down);
        state->addInt("totalCdn", totals.cdn);
        state->addInt("totalPendingConns", totals.pending);
        // PR_Now counts microseconds since the start of 1970, not seconds.
        state->addInt("timestamp", static_cast<uint64_t>(PR_Now()));
        state->addBool("noSp", server.getNoSp());
        // The page prints this field and the next one, so both stay in the document with a
        // constant 0.
        state->addInt("announceRate", 0);
        state->addInt("totalAnnounces", 0);
        state->addString("version", std::string(ZV_GOODIES_VERSION));
        state->addString("buildID", std::string(ZV_BUILD_ID_TEXT));
        // May be null; each field that depends on it then gets a fixed text, so the set of fields
        // is the same either way.
        ZVConnectivity* connectivity = server.getConnectivity();
        state->addString("proxySettings",
                         connectivity != nullptr ? ZVServerGoodies_proxyText(connectivity->getProxySettings())
                                                 : std::string("No proxy"));
        state->addString("firewalled",
                         std::string(connectivity != nullptr ? goodiesFirewallName(connectivity->getFirewalled())
                                                             : "unexpected"));
        // Needs two checks, as the tester can be absent even when the connectivity object exists.
        ZVStunTester* stun = connectivity != nullptr ? connectivity->getStunTester() : nullptr;
        state->addString("stunStatus",
                         std::string(stun != nullptr ? ZVNatType_getString(stun->natType()) : "unexpected"));
        // The connectivity object runs no STUNT test of its own yet: its
        // verdict is always "none".
        state->addString("stuntStatus", connectivity != nullptr ? ZVStuntType_getString(STUNT_NONE)
                                                                : std::string("unexpected"));
        ZVJsonResponse doc("");
        doc.root.addPair("state", state);
        out = doc.jsonVec();
    });
    return out;
}

// Returns the complete page; only the port varies. Its script fetches the JSON, replaces the
// content block, and asks again 5 seconds after an answer, so requests do not overlap. A request
// without an answer is aborted after 5 seconds, which ends in the same handler with a status other
// than 200 and shows the "isn't running" text. With auto refresh unchecked the timer goes on and
// only the fetching pauses.
std::string ZVServerGoodiesHandler_goodiesHtml(uint16_t port)
{
    const std::string p = std::to_string(port);
    std::string page;
    // The body and script tags opened here are closed at the end of the raw string below.
    page += "<html>\n<head>\n<title>Zelvo goodies</title>\n<style type=\"text/css\">\n"
            "td { font-size: 9pt; font-family: Arial; }\n"
            "td.c1 { white-space: nowrap; }\n"
            "td.c2 { width: 100%; }\n"
            "th { font-size: 9pt; text-align: left; vertical-align: bottom; }\n"
            "table { padding: 0; border-spacing: 5px; }\n"
            "</style>\n</head>\n<body>\n"
            "Zelvo goodies<br><br>\n"
            "<input type=\"checkbox\" id=\"cb1\" checked> auto refresh\n"
            "<div id=\"content\"></div>\n"
            "<script type=\"text/javascript\">\n";
    // Both variables must be defined ahead of the script text, which starts its first request as
    // soon as it runs. The localhost address means that the browser has to run on the same machine
    // as the server.
    page += "var dataUrl = \"http://localhost:" + p + "/data\";\n";
    // Ends in "torrentId=" because the script appends the identifier, a run of zeros followed by
    // the short hash from the JSON.
    page += "var restBase = \"http://localhost:" + p + "/rest/transfer.info?format=xml&torrentId=\";\n";
    // Every value of the document is escaped before it becomes markup: names,
    // peer ids and addresses come from other parties.
    page += R"JS(var req = null;
var abortTimer = null;
function newRequest() {
  try { return new ActiveXObject("Msxml2.XMLHTTP"); } catch (e) {}
  try { return new ActiveXObject("Microsoft.XMLHTTP"); } catch (e) {}
  try { return new XMLHttpRequest(); } catch (e) {}
  alert("XMLHttpRequest not supported");
  return null;
}
function esc(v) {
  return String(v).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
                  .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
}
function kb(rate) { return esc(Math.round(rate / 1024)) + " KB/s"; }
function yn(b) { return b ? "yes" : "no"; }
function tf(b) { return b ? "true" : "false"; }
function getRow(label, value) {
  var row = "<tr><td class=\"c1\">" + label + "</td>";
  if (value !== undefined) row += "<td class=\"c2\">" + value + "</td>";
  return row + "</tr>";
}
function getContent(obj) {
  var s = obj.state;
  var h = "<table>";
  h += getRow("no SP (sets fake http URL on publishes):", s.noSp ? "true" : "<a href=\"nosp\">false</a>");
  h += getRow("total bandwidth (up/down/cdn):", kb(s.totalUp) + " / " + kb(s.totalDown) + " / " + kb(s.totalCdn));
  h += getRow("pending announces:", esc(s.totalAnnounces));
  h += getRow("average announce time:", esc(s.announceRate) + " sec");
  h += getRow("Version", esc(s.version));
  h += getRow("BuildID", esc(s.buildID));
  h += getRow("ProxySettings", esc(s.proxySettings));
  h += getRow("Firewalled", esc(s.firewalled));
  h += getRow("Stun result", esc(s.stunStatus));
  h += getRow("Stunt result", esc(s.stuntStatus));
  h += "<tr><td class=\"c1\"><br>packages</td></tr>";
  if (!s.torrents || s.torrents.length == 0) h += getRow("no packages");
  for (var i = 0; s.torrents && i < s.torrents.length; ++i) {
    var t = s.torrents[i];
    var id = "000000000000000000000000" + t.infohash;
    h += getRow("info hash: ", "<a href=\"" + esc(restBase + id) + "\">" + esc(id) + "</a>");
    if (t.hasMetaInfo) {
      h += getRow("name:", esc(t.name));
      h += getRow("complete:", esc(t.downloaded) + " / " + esc(t.size) + " bytes (" + esc(t.pieces) + " / " +
                  esc(t.totalPieces) + " pieces, " + esc(t.availablePieces) + " available, " +
                  esc(t.numPendingConns) + " pending conns)");
      h += getRow("NoP2P flag:", tf(t.noP2P));
      if (t.cdnRate > 0) h += getRow("cdn rate:", kb(t.cdnRate));
      h += getRow("Background flag:", tf(t.background));
      if (!t.peers || t.peers.length == 0) {
        h += getRow("no peers");
      } else {
        var p = "<table><tr><th>pid</th><th>ip</th><th>prot</th><th>rate<br>(up/down)</th><th>pieces</th>" +
                "<th>interested?<br>(me/peer)</th><th>choked?<br>(me/peer)</th></tr>";
        for (var j = 0; j < t.peers.length; ++j) {
          var q = t.peers[j];
          p += "<tr class=\"peer\"><td>" + esc(q.pid) + "</td><td>" + esc(q.ip) + "</td><td>" + esc(q.protocolType) +
               "</td><td>" + kb(q.upRate) + " / " + kb(q.downRate) + "</td><td>" + esc(q.have) + " / " +
               esc(t.totalPieces) + "</td><td>" + yn(q.interested) + " / " + yn(q.peerInterested) + "</td><td>" +
               yn(q.choked) + " / " + yn(q.peerChoked) + "</td></tr>";
        }
        h += "<tr><td colspan=\"11\">" + p + "</table></td></tr>";
      }
    } else {
      h += getRow("status:", "waiting for metainfo");
    }
    h += "<tr><td><br></td></tr>";
  }
  return h + "</table>";
}
function onData() {
  if (req.readyState != 4) return;
  if (abortTimer) { clearTimeout(abortTimer); abortTimer = null; }
  var html;
  if (req.status != 200) {
    html = "oops... looks like Zelvo isn't running";
  } else {
    try { html = getContent(JSON.parse(req.responseText)); }
    catch (e) { html = "oops... looks like Zelvo isn't running"; }
  }
  setTimeout(request, 5000);
  document.getElementById("content").innerHTML = html;
}
function request() {
  if (!document.getElementById("cb1").checked) { setTimeout(request, 5000); return; }
  req = newRequest();
  if (!req) return;
  req.onreadystatechange = onData;
  req.open("GET", dataUrl, true);
  abortTimer = setTimeout(function () { abortTimer = null; req.abort(); }, 5000);
  req.send(null);
}
request();
</script>
</body>
</html>
)JS";
    return page;
}
