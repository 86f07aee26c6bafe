/*
 * Gathers the state of the started transfers, their peers and the connectivity into a snapshot,
 * renders that as a JSON document and supplies the HTML page that polls for it. Collecting reads
 * the live objects; rendering reads the snapshot alone and sums the peers' rates into figures per
 * transfer and overall. The writer appends to one growing buffer, so its calls have to come in
 * document order, each open matched by a close, with finish last.
 */
#include "ZVServerGoodies.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "ZVBitField.h"
#include "ZVBuf.h"
#include "ZVConnMan.h"
#include "ZVConnectivity.h"
#include "ZVDownloader.h"
#include "ZVJsonResponse.h"
#include "ZVLocalServerHost.h"
#include "ZVLog.h"
#include "ZVNatType.h"
#include "ZVPeerConn.h"
#include "ZVPieceManager.h"
#include "ZVPieceView.h"
#include "ZVProxySettings.h"
#include "ZVResultException.h"
#include "ZVRuntime.h"
#include "ZVStunTester.h"
#include "ZVStuntType.h"
#include "ZVSwarmConn.h"
#include "ZVTorrent.h"
#include "ZVTorrentStatusCode.h"
#include "ZVUtil.h"

// The running build's identifier; builds for other platforms and channels
// set their own.
#ifndef ZV_BUILD_ID_TEXT
#define ZV_BUILD_ID_TEXT "MG 36944"
#endif

namespace {

const char ZV_GOODIES_VERSION[] = "2.5.1.4";

const char* goodiesProtocolName(ZVProtocolType type)
{
    switch (static_cast<int>(type)) {
    case 1: return "TCP";
    case 2: return "PseudoTCP";
    case 3: return "STUNT";
    default:
        // Logged, but the peer is still listed under this word: one odd connection does not stop
        // the document.
        ZVLOG_ERROR("unexpected protocol");
        return "unexpected";
    }
}

const char* goodiesFirewallName(int firewalled)
{
    switch (firewalled) {
    // The undecided case is why the document carries a word here and not a true or false.
    case -1: return "maybe";
    case 0: return "no";
    case 1: return "yes";
    default: return "unexpected";
    }
}

// Pieces that someone we know of holds: ours, and those a connected peer has.
uint64_t goodiesAvailablePieces(ZVTorrent& t, ZVPieceView& storage, unsigned int totalPieces)
{
    // May be null; then our own pieces alone are counted.
    ZVDownloader* d = t.getDownloader();
    const ZVBitField have = storage.getHave();
    uint64_t count = 0;
    // Each piece counts once, however many hold it: with pieces 0 and 1 ours and three peers that
    // have 1 and 2, the result is 3.
    for (unsigned int i = 0; i < totalPieces; ++i)
        if (have.isSet(i) || (d != nullptr && d->getPieceManager().haveCount(i) > 0))
            ++count;
    return count;
}

void goodiesCollectPeer(ZVPeerConn& conn, ZVGoodiesPeer& peer)
{
    // Null for a connection of another kind. Such a peer is listed all the same, with 0 pieces,
    // not interested and choked both ways.
    ZVSwarmConn* swarm = dynamic_cast<ZVSwarmConn*>(&conn);
    peer.pid = conn.getPidStr();
    peer.ip = conn.getName();
    peer.protocolType = goodiesProtocolName(conn.getProtocolType());
    peer.upRate = conn.uploadRate();
    peer.downRate = conn.downloadRate();
    peer.have = swarm != nullptr ? swarm->getNumHave() : 0;
    peer.interested = swarm != nullptr && swarm->amInterested();
    peer.peerInterested = conn.peerIsInterested();
    peer.choked = swarm == nullptr || swarm->amChoked();
    peer.peerChoked = swarm == nullptr || swarm->peerIsChoked();
}

// The words a user reads for what stopped a transfer's storage.
const char* goodiesStorageFailure(ZVTorrentStatusCode code)
{
    switch (static_cast<int>(code)) {
    case ZV_STATUS_IO_ERROR: return "a write to disk failed (is the disk full?): the transfer is suspended";
    case ZV_STATUS_FILE_COLLISION: return "a file of the same name is already in the folder";
    case ZV_STATUS_INIT_FAILED: return "the transfer's files could not be opened";
    case ZV_STATUS_RENAME_FAILURE: return "a finished file could not be given its name";
    // Empty stands for nothing to report: the writer then leaves the "error" member out
    // altogether.
    default: return "";
    }
}

void goodiesCollectTorrent(ZVTorrent& t, ZVGoodiesTorrent& out)
{
    // Set ahead of the early return below, so that a transfer without metainfo or storage can
    // still tell why it stopped.
    out.error = goodiesStorageFailure(t.storageFailure());
    ZVConnMan* cm = t.getConnMan();
    out.infohash = t.getInfoHash().shortHex();
    out.numPendingConns = cm != nullptr ? cm->pendingConnCount() : 0;
    ZVPieceView* storage = t.getPieceView();
    // Both are needed, because the sizes and piece counts below come from the storage. The writer
    // tests this same flag before it writes those fields, so what the early return leaves unfilled
    // does not reach the document.
    out.hasMetaInfo = t.getMetaInfo() != nullptr && storage != nullptr;
    if (!out.hasMetaInfo)
        return;
    out.name = ZVUtil_wstrToUTF8(t.getName());
    out.downloaded = storage->getAmountHave();
    out.size = storage->getTotalSize();
    out.totalPieces = storage->getNumPieces();
    out.availablePieces = goodiesAvailablePieces(t, *storage, static_cast<unsigned int>(out.totalPieces));
    out.noP2P = t.getNoP2P();
    out.background = t.backgroundFlag();
    if (cm != nullptr) {
        // One slot per connection, made before the loop that fills them by a plain index. The set
        // of connections must not change between here and the end of that loop, or the index would
        // run past the slots.
        out.peers.resize(cm->getConnections().size());
        size_t i = 0;
        for (const auto& entry : cm->getConnections())
            goodiesCollectPeer(*entry.second, out.peers[i++]);
        out.cdnRate = cm->httpDownloadRate();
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

// Writes the document straight into one buffer, in the layout of
// ZVJsonResponse (tab indents, one member per line, "[" and "]" on lines of
// their own for an empty array): a busy engine's document runs to megabytes,
// and a tree of values built first costs several times the writing. Each
// piece checks for room once and is then copied in whole.
class GoodiesWriter {
public:
    // The first call after this has to be open: it moves to level 1 and sets that level's flag.
    // Level 0 has no flag set, so a key or an item written there would read an unset value.
    explicit GoodiesWriter(size_t expected) : m_p(nullptr), m_end(nullptr), m_depth(0) { grow(expected); }

    // Writes no comma or indent of its own. Inside the document it follows a key or an item, which
    // has placed both already.
    void open(char bracket)
    {
        room(1);
        *m_p++ = bracket;
        m_first[++m_depth] = true;
    }
    void close(char bracket)
    {
        // Lowered first, so that the bracket is indented like the line that opened it and not like
        // the members inside.
        --m_depth;
        // The line end, m_depth tabs and the bracket.
        room(m_depth + 2);
        newline();
        *m_p++ = bracket;
    }
    // Starts an array item.
    void item()
    {
        // The comma, the line end and m_depth tabs; separate and newline write without checking
        // for room themselves.
        room(m_depth + 2);
        separate();
    }
    template <size_t N> void key(const char (&name)[N])
    {
        // N includes the literal's closing null. The comma, line end and opening quote take 3, the
        // name N - 1 and the closing quote, colon and space 3, together N + 5: for "have", N is 5
        // and the 10 bytes are 4 of name and 6 around it. The name is copied as it stands, so it
        // must not need escaping.
        room(m_depth + N + 5);
        separate();
        *m_p++ = '"';
        memcpy(m_p, name, N - 1);
        m_p += N - 1;
        memcpy(m_p, "\": ", 3);
        m_p += 3;
    }
    template <size_t N> void text(const char (&name)[N], const std::string& value)
    {
        key(name);
        // This has to cover the value at its longest after escaping: writeQuoted is given only a
        // position and cannot see where the buffer ends. Room is made before m_p is passed on,
        // because growing moves the buffer.
        room(ZVJsonResponse::quotedRoom(value.size()));
        m_p = ZVJsonResponse::writeQuoted(m_p, value);
    }
    template <size_t N> void number(const char (&name)[N], uint64_t value)
    {
        key(name);
        // The largest 64-bit value has 20 digits, so 24 places are enough.
        char digits[24];
        char* end = digits + sizeof(digits);
        char* p = end;
        // The digits come out last first and fill the array from its end: 305 gives 5, then 0,
        // then 3. Testing after the step makes zero come out as "0" and not as nothing.
        do {
            *--p = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        room(static_cast<size_t>(end - p));
        memcpy(m_p, p, static_cast<size_t>(end - p));
        m_p += end - p;
    }
    template <size_t N> void flag(const char (&name)[N], bool value)
    {
        key(name);
        // Enough for the longer of the two words.
        room(5);
        if (value) {
            memcpy(m_p, "true", 4);
            m_p += 4;
        } else {
            memcpy(m_p, "false", 5);
            m_p += 5;
        }
    }
    void end()
    {
        room(1);
        *m_p++ = '\n';
    }
    // The document; the writer is done.
    boost::shared_ptr<ZVBuf> finish()
    {
        // The buffer learns its length only here; until now m_p alone tells how much is written.
        // The cast loses nothing, since grow refuses sizes that do not fit 32 bits.
        m_buf->length = static_cast<uint32_t>(m_p - m_buf->data);
        m_buf->data[m_buf->length] = '\0';
        return m_buf;
    }

private:
    // Deeper than any document here goes.
    static const size_t MAX_DEPTH = 16;

    void room(size_t n)
    {
        // Compared as the space left, so a piece that fits exactly does not make the buffer grow.
        if (static_cast<size_t>(m_end - m_p) < n)
            grow(n);
    }
    // Replaces the buffer by a larger one with the same contents. Any pointer into the old one is
    // stale afterwards, so callers go on from m_p and keep no copy of it across a call to room.
    void grow(size_t n)
    {
        const size_t used = m_buf ? static_cast<size_t>(m_p - m_buf->data) : 0;
        // At least doubling keeps the copying in proportion to the finished size. With 1000 bytes
        // used of 1024, asking for 100 gives max(1100, 2048) = 2048, while asking for 5000 gives
        // 6000.
        const size_t want = std::max(used + n, 2 * static_cast<size_t>(m_buf ? m_buf->capacity : 0));
        // ZVBuf takes its size as 32 bits: without this test the cast below would cut a larger
        // figure short and the writing would run past the end.
        if (want >= UINT32_MAX)
            ZV_THROW("status document too large", ZV_FAILURE);
        boost::shared_ptr<ZVBuf> bigger(new ZVBuf(static_cast<uint32_t>(want), ZVBuf::RESERVE_ONLY));
        if (used > 0)
            memcpy(bigger->data, m_buf->data, used);
        // May free the old buffer, so the copy has to be finished by now. The position is carried
        // over as the offset in used, not as a pointer.
        m_buf = bigger;
        m_p = m_buf->data + used;
        m_end = m_buf->data + m_buf->capacity;
    }
    void separate()
    {
        // The comma is held back until another member follows, so none is left behind the last
        // one.
        if (!m_first[m_depth])
            *m_p++ = ',';
        m_first[m_depth] = false;
        newline();
    }
    void newline()
    {
        *m_p++ = '\n';
        memset(m_p, '\t', m_depth);
        m_p += m_depth;
    }

    boost::shared_ptr<ZVBuf> m_buf;
    char* m_p;
    char* m_end;
    // One flag per level, true until the level's first member is written. Levels count from 1,
    // hence the extra place. This document reaches 6: the root, the state, the list of transfers,
    // a transfer, its peers and a peer.
    bool m_first[MAX_DEPTH + 1];
    size_t m_depth;
};

void goodiesWriteTorrent(GoodiesWriter& w, const ZVGoodiesTorrent& t, GoodiesTotals& totals)
{
    w.item();
    w.open('{');
    w.text("infohash", t.infohash);
    w.number("numPendingConns", t.numPendingConns);
    // Added outside the metainfo test: a transfer still waiting for its metainfo counts among the
    // pending connections, though it adds nothing to the rates.
    totals.pending += t.numPendingConns;
    w.flag("hasMetaInfo", t.hasMetaInfo);
    if (!t.error.empty())
        w.text("error", t.error);
    if (t.hasMetaInfo) {
        // Held bytes as whole pieces, rounded up; the product needs more
        // than 64 bits for a large transfer.
        const unsigned __int128 scaled = static_cast<unsigned __int128>(t.downloaded) * t.totalPieces;
        // Adding size - 1 before dividing rounds up: 2500 of 10000 bytes in 7 pieces give (17500 +
        // 9999) / 10000 = 2. A size of 0 is answered before it could become the divisor.
        const uint64_t pieces = t.size == 0 ? 0 : static_cast<uint64_t>((scaled + t.size - 1) / t.size);
        w.text("name", t.name);
        w.number("downloaded", t.downloaded);
        w.number("size", t.size);
        w.number("pieces", pieces);
        w.number("totalPieces", t.totalPieces);
        w.number("availablePieces", t.availablePieces);
        w.flag("noP2P", t.noP2P);
        w.flag("background", t.background);
        w.key("peers");
        w.open('[');
        uint64_t up = 0;
        uint64_t down = 0;
        for (const ZVGoodiesPeer& p : t.peers) {
            w.item();
            w.open('{');
            w.text("pid", p.pid);
            w.text("ip", p.ip);
            w.text("protocolType", p.protocolType);
            w.number("upRate", p.upRate);
            w.number("downRate", p.downRate);
            w.number("have", p.have);
            w.flag("interested", p.interested);
            w.flag("peerInterested", p.peerInterested);
            w.flag("choked", p.choked);
            w.flag("peerChoked", p.peerChoked);
            w.close('}');
            up += p.upRate;
            down += p.downRate;
        }
        w.close(']');
        // Written behind the peers because the sums are complete only once the loop has passed
        // them all.
        w.number("upRate", up);
        w.number("downRate", down);
        w.number("cdnRate", t.cdnRate);
        totals.up += up;
        totals.down += down;
        totals.cdn += t.cdnRate;
    }
    w.close('}');
}

}  // namespace

std::string ZVServerGoodies_proxyText(const ZVProxySettings* proxy)
{
    if (proxy == nullptr)
        return "No proxy";
    // Settings without a host give an empty text, which differs from the "No proxy" for no
    // settings at all.
    if (proxy->host.empty())
        return std::string();
    std::string text;
    // The password itself is not put in the text; it only makes the "@" appear. User "ann" at host
    // "px", port 8080, gives "ann@px:8080", and a password without a user gives "@px:8080".
    if (!proxy->user.empty() || !proxy->password.empty())
        text = proxy->user + "@";
    return text + proxy->host + ":" + std::to_string(proxy->port);
}

ZVGoodiesState ZVServerGoodies_collect(ZVLocalServerHost& server)
{
    ZVGoodiesState state;
    // In info-hash order, its bytes compared unsigned, first byte first:
    // the order the document promises.
    server.forEachStartedTorrent([&state](ZVTorrent& torrent) {
        // Added empty and then filled in place, so a transfer's list of peers is not copied
        // afterwards. The reference from back holds because nothing more is added until the
        // filling is done.
        state.torrents.emplace_back();
        goodiesCollectTorrent(torrent, state.torrents.back());
    });
    state.noSp = server.getNoSp();
    ZVConnectivity* connectivity = server.getConnectivity();
    // Without connectivity the four texts below keep whatever a new ZVGoodiesState holds; without
    // a tester that goes for the STUN result alone.
    if (connectivity != nullptr) {
        state.proxySettings = ZVServerGoodies_proxyText(connectivity->getProxySettings());
        state.firewalled = goodiesFirewallName(connectivity->getFirewalled());
        ZVStunTester* stun = connectivity->getStunTester();
        if (stun != nullptr)
            state.stunStatus = ZVNatType_getString(stun->natType());
        state.stuntStatus = ZVStuntType_getString(connectivity->getStuntType());
    }
    return state;
}

namespace {

boost::shared_ptr<ZVBuf> goodiesRenderBuf(const ZVGoodiesState& s, uint64_t timestamp)
{
    size_t peers = 0;
    for (const ZVGoodiesTorrent& t : s.torrents)
        peers += t.peers.size();
    GoodiesTotals totals;
    // A first guess and no bound: longer names only make the writer grow. Two transfers with ten
    // peers between them start at 1024 + 1024 + 3200 = 5248 bytes.
    GoodiesWriter w(1024 + s.torrents.size() * 512 + peers * 320);
    w.open('{');
    w.key("state");
    w.open('{');
    w.key("torrents");
    w.open('[');
    for (const ZVGoodiesTorrent& t : s.torrents)
        goodiesWriteTorrent(w, t, totals);
    w.close(']');
    // The totals have to come after the loop, which adds each transfer's share while writing it.
    w.number("totalUp", totals.up);
    w.number("totalDown", totals.down);
    w.number("totalCdn", totals.cdn);
    w.number("totalPendingConns", totals.pending);
    w.number("timestamp", timestamp);
    w.flag("noSp", s.noSp);
    // This and the next are fixed at 0. The page's script reads both by name and would show
    // "undefined" if they were dropped.
    w.number("announceRate", 0);
    w.number("totalAnnounces", 0);
    w.text("version", ZV_GOODIES_VERSION);
    w.text("buildID", ZV_BUILD_ID_TEXT);
    w.text("proxySettings", s.proxySettings);
    w.text("firewalled", s.firewalled);
    w.text("stunStatus", s.stunStatus);
    w.text("stuntStatus", s.stuntStatus);
    w.close('}');
    w.close('}');
    w.end();
    return w.finish();
}

}  // namespace

std::vector<char> ZVServerGoodies_render(const ZVGoodiesState& s, uint64_t timestamp)
{
    const boost::shared_ptr<ZVBuf> out = goodiesRenderBuf(s, timestamp);
    // Takes exactly length bytes, so the null that finish puts behind the document is left out.
    return std::vector<char>(out->data, out->data + out->length);
}

boost::shared_ptr<ZVBuf> ZVServerGoodies_renderBuf(const ZVGoodiesState& s, uint64_t timestamp)
{
    // Hands on the writer's own buffer, which spares a large document the second copy that the
    // vector form makes.
    return goodiesRenderBuf(s, timestamp);
}

boost::shared_ptr<ZVBuf> ZVServerGoodiesJson_createJsonResponse(ZVLocalServerHost& server)
{
    // The snapshot is complete before any writing starts, so the live transfers and peers are not
    // touched while the document is built.
    const ZVGoodiesState state = ZVServerGoodies_collect(server);
    // PR_Now counts microseconds since 1970, so a reader has to divide by 1000000 to get seconds.
    return ZVServerGoodies_renderBuf(state, static_cast<uint64_t>(PR_Now()));
}

// The page starts out empty. Its script fetches the JSON document, rebuilds the whole table from
// it and asks again 5 seconds after each answer. While the box is unticked it sends nothing but
// looks at the box again every 5 seconds. A request that stays unanswered for 5 seconds is
// aborted, which reaches onData as a status other than 200: the failure text appears and the next
// request is still scheduled. Members of the document are read by name, so a renamed one has to
// change in both places.
std::string ZVServerGoodiesHandler_goodiesHtml()
{
    std::string page;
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
    // Relative: a page opened at 127.0.0.1 that asked localhost would be a
    // cross-origin request, which browsers block.
    page += "var dataUrl = \"/data\";\n";
    // The script appends the document's infohash with 24 zeros in front. It escapes the finished
    // address too: the "&" becomes an entity in the markup, which the browser turns back when the
    // link is followed.
    page += "var restBase = \"/rest/transfer.info?format=xml&torrentId=\";\n";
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
    if (t.error) h += getRow("error:", esc(t.error));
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
    // Nothing of the server's state goes into the text, so it is the same at each call.
    return page;
}
