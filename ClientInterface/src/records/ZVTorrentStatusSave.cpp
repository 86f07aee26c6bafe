// A transfer record in the state file: the "Torrent" element it writes and
// the record built again from one. What the package files hold (hash, file
// list, names, package attributes) is not stored but read from them again.

#include <cstring>
#include <limits>

#include <boost/filesystem/operations.hpp>

#include "ZVBase64.h"
#include "ZVByteRange.h"
#include "ZVCi.h"
#include "ZVLiveStreamTorrentStatus.h"
#include "ZVLog.h"
#include "ZVResultException.h"
#include "ZVRuntime.h"
#include "ZVStanza.h"
#include "ZVStateFile.h"
#include "ZVTorrentStatus.h"
#include "ZVUtil.h"

namespace fs = boost::filesystem;

namespace {

const char* const kIndent = "      ";

// A path that cannot be turned into UTF-8 is logged and saved as empty text, and the rest of the
// record is still written.
std::string savedPathText(const fs::wpath& p)
{
    try {
        return ZVUtil_wstrToUTF8(p.wstring());
    } catch (const ZVResultException& e) {
        ZVLOG_ERROR("path not convertible: %s", e.toStr().c_str());
        return std::string();
    }
}

// The reverse of savedPathText. Text that is not valid UTF-8 gives an empty path, which the caller
// cannot tell from a path that was not stored.
fs::wpath widePath(const std::string& utf8Text)
{
    if (utf8Text.empty())
        return fs::wpath();
    try {
        return fs::wpath(ZVUtil_UTF8toWstr(ZVByteRange(utf8Text)));
    } catch (const ZVResultException& e) {
        ZVLOG_ERROR("bad path text: %s", e.toStr().c_str());
        return fs::wpath();
    }
}

// Writes the content exactly as given. Free text has to be escaped or base64 encoded by the
// caller, or a "<" in it would break the state file.
void line(std::stringstream& out, const char* tag, const std::string& content)
{
    out << kIndent << "<" << tag << ">" << content << "</" << tag << ">\n";
}

template <class T>
void number(std::stringstream& out, const char* tag, T value)
{
    out << kIndent << "<" << tag << ">" << value << "</" << tag << ">\n";
}

void flag(std::stringstream& out, const char* tag, bool on) { line(out, tag, on ? "1" : "0"); }

void b64(std::stringstream& out, const char* tag, const std::string& bytes)
{
    line(out, tag, ZVBase64::Encode(ZVByteRange(bytes), true));
}

void counters(std::stringstream& out, const char* tag, const ZVPeerTypeMap& map)
{
    out << kIndent << "<" << tag << ">\n";
    map.saveXml(out, 8);
    out << kIndent << "</" << tag << ">\n";
}

// The readers of the element's children, each leaving the field alone when
// the text does not match or the number does not fit it.
struct Reader {
    // A reference, not a copy: the element must outlive the reader and the strings that text()
    // returns.
    const ZVStanza& e;
    const std::string& text(const char* name) const { return e.findStanzaText(name); }
    bool has(const char* name) const { return e.findStanza(name) != nullptr; }
    // The default bounds are those of a 32-bit integer. Text that cannot be read within them gives
    // the fallback, so the caller picks what a damaged value means.
    int64_t atoi(const char* name, int64_t fallback, int64_t min = INT32_MIN, int64_t max = INT32_MAX) const
    {
        int64_t v = 0;
        return ZVStateFile::readAtoi(text(name), min, max, &v) ? v : fallback;
    }
    // The upper bound comes from the field's own type, so the cast cannot cut a number short. For
    // the 32-bit m_maxHttpConns, 5,000,000,000 is above 4,294,967,295 and the default of 2 stays.
    template <class T>
    void unsignedInto(const char* name, T* field) const
    {
        uint64_t v = 0;
        if (ZVStateFile::readUnsigned(text(name), std::numeric_limits<T>::max(), &v))
            *field = static_cast<T>(v);
    }
    // The signed counterpart, bounded at both ends by the field's type. Callers set the default
    // first, since a failed read writes nothing.
    template <class T>
    void signedInto(const char* name, T* field) const
    {
        int64_t v = 0;
        if (ZVStateFile::readSigned(text(name), std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &v))
            *field = static_cast<T>(v);
    }
    // Any number other than zero counts as true, so "2" and "-1" do as well as "1". The fallback
    // applies only when the text is no number.
    bool signedNonZero(const char* name, bool fallback) const
    {
        int64_t v = 0;
        return ZVStateFile::readSigned(text(name), INT64_MIN, INT64_MAX, &v) ? v != 0 : fallback;
    }
    // Only the three values a tristate has; anything else is "not given".
    void tristateInto(const char* name, ZV_Tristate* field) const
    {
        int64_t v = 0;
        if (ZVStateFile::readSigned(text(name), 0, 2, &v))
            *field = static_cast<ZV_Tristate>(v);
    }
};

// Whether a package file that could not be read may be readable later: it
// cannot be reached (an error other than "not there", or its folder is
// missing, as on a volume that is not mounted), rather than gone from a
// folder that is there or there and damaged.
bool mayComeBack(const fs::wpath& file)
{
    if (file.empty())
        return false;
    boost::system::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    // The path could not be examined at all, for example for lack of permission, which says
    // nothing about whether the file exists.
    if (st.type() == fs::status_error)
        return true;
    // If /media/disk/a is not found and /media/disk is no folder either, the volume may just be
    // absent, so the answer is true. If the folder is there, the file is gone and the answer is
    // false. A bare name has no folder to test and also gives false.
    if (st.type() == fs::file_not_found) {
        boost::system::error_code ec2;
        const fs::wpath folder = file.parent_path();
        return !folder.empty() && !fs::is_directory(folder, ec2);
    }
    return false;
}

} // namespace

// Decodes a child element meant to hold text. The result ends at the first zero byte, so "ab", a
// zero and "cd" give "ab"; binary values such as the password hash are therefore decoded without
// this function. Missing text and bad base64 both give an empty string.
std::string copyB64Stanza(const ZVStanza* element, const std::string& name)
{
    if (element == nullptr)
        return std::string();
    const std::string& text = element->findStanzaText(name);
    if (text.empty())
        return std::string();
    try {
        const std::vector<char> bytes = ZVBase64::Decode(text);
        return std::string(bytes.data(), strnlen(bytes.data(), bytes.size()));
    } catch (const std::exception& e) {
        ZVLOG_ERROR("bad base64 decode: %s", e.what());
        return std::string();
    }
}

// Writes the record only if it can be built again on the next start. A package still being
// composed or packaged has no finished package files to load from, and a canceled transfer is not
// meant to return.
void ZVTorrentStatus::save(std::stringstream& out)
{
    if (m_state == StateNew || m_state == StateComposing || m_state == StatePackaging || m_state == StateCanceled)
        return;
    // Other failures are saved together with their error code, so they still show after a restart.
    if (m_state == StateFailed && m_error == ZV_ERR_DUPLICATE_TORRENT)
        return;
    ZVLOG_OBJ_DEBUG(this, "saving torrentstatus %s", m_hash.shortHex().c_str());
    writeElement(out);
}

// Writes one element whose tags readElement looks up by name, so a tag renamed on one side alone
// loses its value on loading. Paths and binary values go out as base64, other free text is
// escaped, and optional values are left out when they equal what the reader assumes without them.
void ZVTorrentStatus::writeElement(std::stringstream& out) const
{
    const auto esc = [](const std::string& s) { return ZVStateFile::escape(s); };
    out << "    <Torrent>\n";
    if (!m_relFile.empty())
        b64(out, "RelFileB64", savedPathText(m_relFile));
    if (!m_absFile.empty())
        b64(out, "AbsFileB64", savedPathText(m_absFile));
    if (!m_userFile.empty())
        b64(out, "UserFileB64", savedPathText(m_userFile));
    if (!m_dstDir.empty())
        b64(out, "DstDirB64", savedPathText(m_dstDir));
    // loadFromXML looks at this flag before any record exists, to choose which class to create.
    flag(out, "LiveStream", liveStream());
    flag(out, "Suspend", m_suspend);
    flag(out, "GotToken", m_gotToken);
    flag(out, "StartedOnce", m_startedOnce);
    flag(out, "IsBitTorrent", m_isBitTorrent);
    flag(out, "Completed", m_completed);
    number(out, "CompletedAt", static_cast<long long>(m_completedAt));
    flag(out, "Private", m_private);
    number(out, "State", static_cast<int32_t>(m_state));
    line(out, "Guid", esc(m_guid));
    counters(out, "RawBytes", m_rawBytes);
    counters(out, "ValidBytes", m_validBytes);
    number(out, "LatestPeers", m_latestPeers);
    // -1 stands for no banner type. readElement starts from the same -1, so leaving the element
    // out loses nothing.
    if (m_bannerType != -1)
        number(out, "BannerType", m_bannerType);
    if (!m_bannerUrl.empty())
        b64(out, "BannerUrl", m_bannerUrl);
    // Token and tracker are saved only as a pair, and the UDP port and SpToken only along with
    // them. A tracker without a token is thus not in the file after saving.
    if (!m_token.empty() && !m_tracker.empty()) {
        line(out, "Token", esc(m_token));
        line(out, "Tracker", esc(m_tracker));
        number(out, "UdpTrackerPort", static_cast<unsigned int>(m_udpTrackerPort));
        if (!m_spToken.empty())
            line(out, "SpToken", esc(m_spToken));
    }
    if (!m_transferType.empty())
        line(out, "TransferType", esc(m_transferType));
    if (m_error != ZV_OK)
        number(out, "Error", static_cast<int32_t>(m_error));
    out << kIndent << "<AttrList>\n";
    m_attrList->saveXmlFile(out, "        ");
    out << kIndent << "</AttrList>\n";
    saveEmailTransaction(out, kIndent);
    if (!m_cdn.empty())
        b64(out, "cdn", m_cdn);
    flag(out, "sqdl", m_sqdl);
    // The hash is raw bytes, so the string is built from its full range and zero bytes in it are
    // kept.
    if (!m_passwordHash.empty())
        b64(out, "PasswordHash", std::string(m_passwordHash.begin(), m_passwordHash.end()));
    flag(out, "shareable", m_shareable);
    number(out, "streamRate", m_streamRate);
    number(out, "idleRate", m_idleRate);
    number(out, "maxHttpConns", m_maxHttpConns);
    number(out, "encryptOnDisk", static_cast<int>(m_encryptOnDisk));
    number(out, "httpEncrypted", static_cast<int>(m_httpEncrypted));
    number(out, "donorMode", m_donorMode ? 1 : 0);
    number(out, "dInProgressRate", m_dInProgressRate);
    number(out, "lastDPct", m_lastDPct);
    if (!m_pubToken.empty())
        line(out, "pubToken", esc(m_pubToken));
    flag(out, "ranNoP2P", m_ranNoP2P);
    flag(out, "noP2P", m_noP2P);
    number(out, "runningTime", static_cast<long long>(m_runningTime));
    number(out, "expireAt", static_cast<long long>(m_expireAt));
    number(out, "downToExp", m_downToExp);
    number(out, "playToExp", m_playToExp);
    flag(out, "purgeOnExp", m_purgeOnExp);
    number(out, "noP2PPermitted", static_cast<int>(m_noP2PPermitted));
    number(out, "firstStream", static_cast<long long>(m_firstStream));
    out << "    </Torrent>\n";
}

// Fills a newly made record from its element. Most fields are first given a default and then
// overwritten if the text is usable, so a missing or damaged child costs that one value and not
// the whole record. Some fields depend on others read earlier, so the order of the steps matters.
void ZVTorrentStatus::readElement(const ZVStanza& element, unsigned int minor)
{
    const Reader r{element};
    // Before minor version 2 the paths were plain text under other tag names; from 2 on they are
    // base64. The version comes from the state file, so both forms can be loaded.
    if (minor < 2) {
        m_relFile = widePath(r.text("RelFile"));
        m_absFile = widePath(r.text("AbsFile"));
        const fs::wpath user = widePath(r.text("UserFile"));
        if (!user.empty())
            m_userFile = user;
        m_dstDir = widePath(r.text("DstDir"));
    } else {
        m_relFile = widePath(copyB64Stanza(&element, "RelFileB64"));
        m_absFile = widePath(copyB64Stanza(&element, "AbsFileB64"));
        const fs::wpath user = widePath(copyB64Stanza(&element, "UserFileB64"));
        if (!user.empty())
            m_userFile = user;
        m_dstDir = widePath(copyB64Stanza(&element, "DstDirB64"));
    }

    // Only a readable 0 lets the transfer run. A missing or unreadable value leaves it suspended,
    // so a damaged entry does not start traffic by itself.
    m_suspend = r.has("Suspend") ? r.atoi("Suspend", 1) != 0 : true;
    m_gotToken = r.atoi("GotToken", 0) == 1;
    // Without its own element this follows GotToken, which must already have been read. A Token
    // element further down may still set m_gotToken, but does not change this value.
    m_startedOnce = r.has("StartedOnce") ? r.atoi("StartedOnce", 0) == 1 : m_gotToken;
    m_isBitTorrent = r.atoi("IsBitTorrent", 0) == 1;
    const int64_t state = r.atoi("State", 0);
    // States 0 to 5 are accepted. Any other number, such as 6 or -1, becomes 0.
    m_state = state >= 0 && state <= 5 ? static_cast<uint32_t>(state) : 0;
    // Any 32-bit code is kept as it stood; a number beyond that is none.
    m_error = r.has("Error") ? static_cast<ZVResult>(r.atoi("Error", ZV_OK)) : ZV_OK;
    // A record without this element counts as completed, and so does one whose text is not a
    // number.
    m_completed = r.has("Completed") ? r.atoi("Completed", 1) != 0 : true;
    m_private = r.atoi("Private", 0) == 1;
    m_sqdl = r.atoi("sqdl", 0) == 1;
    const std::string& guid = r.text("Guid");
    // Only a GUID of exactly 32 characters is taken. Otherwise the record keeps the fresh one its
    // constructor was given.
    if (guid.size() == 32)
        m_guid = guid;
    m_bannerType = -1;
    r.signedInto("BannerType", &m_bannerType);
    m_bannerUrl = copyB64Stanza(&element, "BannerUrl");
    const std::string cdn = copyB64Stanza(&element, "cdn");
    if (!cdn.empty())
        m_cdn = cdn;
    // Having a token implies that one was obtained, so the flag is corrected even if GotToken said
    // otherwise.
    if (!r.text("Token").empty()) {
        m_token = r.text("Token");
        m_gotToken = true;
    }
    if (!r.text("Tracker").empty())
        m_tracker = r.text("Tracker");
    m_udpTrackerPort = 0;
    r.unsignedInto("UdpTrackerPort", &m_udpTrackerPort);
    if (!r.text("SpToken").empty())
        m_spToken = r.text("SpToken");

    // Byte counters: the old per-kind elements, replaced by the map form.
    m_rawBytes = ZVPeerTypeMap();
    const struct {
        const char* name;
        ZVPeerType kind;
    } legacy[] = {{"RawSpBytes", ZVPeerType::sp},
                  {"RawTcpBytes", ZVPeerType::tcpOpen},
                  {"RawUdpBytes", ZVPeerType::udpIndependent},
                  {"RawHttpBytes", ZVPeerType::peerHttp}};
    // A counter that cannot be read is skipped and its kind gets no entry from here.
    for (const auto& l : legacy) {
        uint64_t v = 0;
        if (ZVStateFile::readUnsigned(r.text(l.name), UINT64_MAX, &v))
            m_rawBytes[l.kind] = v;
    }
    if (ZVStanza* raw = const_cast<ZVStanza&>(element).findStanza("RawBytes"))
        m_rawBytes.loadXml(raw);
    m_validBytes = ZVPeerTypeMap();
    m_latestPeers = -1;
    if (ZVStanza* sources = const_cast<ZVStanza&>(element).findStanza("dataSources")) {
        ZVPeerTypeMap map;
        map.loadXml(sources);
        // In the dataSources form, kind 51 holds the number of peers and not a byte count. It is
        // moved to m_latestPeers and erased, or it would be added to the valid bytes.
        const ZVPeerType peers = static_cast<ZVPeerType>(51);
        if (map.hasType(peers)) {
            // The low 32 bits are taken as a signed number, so a stored 4,294,967,295 comes back
            // as -1.
            m_latestPeers = static_cast<int32_t>(static_cast<uint32_t>(map.getVal(peers)));
            map.erase(peers);
        }
        m_validBytes = map;
    }
    if (ZVStanza* valid = const_cast<ZVStanza&>(element).findStanza("ValidBytes"))
        m_validBytes.loadXml(valid);
    // Read after dataSources so that the element of its own wins when both are present.
    r.signedInto("LatestPeers", &m_latestPeers);

    m_shareable = r.signedNonZero("shareable", true);
    m_streamRate = m_idleRate = 0;
    // An element may hold a single targetRate for both rates, so it is spread to both before the
    // separate values are read. With targetRate 500 and idleRate 100 and no streamRate, streaming
    // gets 500 and idle 100.
    r.unsignedInto("targetRate", &m_streamRate);
    m_idleRate = m_streamRate;
    r.unsignedInto("streamRate", &m_streamRate);
    r.unsignedInto("idleRate", &m_idleRate);
    m_maxHttpConns = 2;
    r.unsignedInto("maxHttpConns", &m_maxHttpConns);
    m_dInProgressRate = 0;
    r.unsignedInto("dInProgressRate", &m_dInProgressRate);
    m_lastDPct = -1;
    r.signedInto("lastDPct", &m_lastDPct);
    // The three are reset together because tristateInto leaves its field alone for anything
    // outside 0 to 2.
    m_encryptOnDisk = m_httpEncrypted = m_noP2PPermitted = ZV_TRISTATE_UNSET;
    r.tristateInto("encryptOnDisk", &m_encryptOnDisk);
    r.tristateInto("httpEncrypted", &m_httpEncrypted);
    m_donorMode = r.signedNonZero("donorMode", false);
    m_expireAt = 0;
    r.signedInto("expireAt", &m_expireAt);
    m_downToExp = m_playToExp = ZV_ALLOWANCE_UNSET;
    r.signedInto("downToExp", &m_downToExp);
    r.signedInto("playToExp", &m_playToExp);
    m_purgeOnExp = r.signedNonZero("purgeOnExp", false);
    r.tristateInto("noP2PPermitted", &m_noP2PPermitted);
    m_firstStream = 0;
    r.signedInto("firstStream", &m_firstStream);
    // A completed record without a stored time is given the current one, and an unfinished record
    // gets 0. This relies on m_completed having been read above.
    m_completedAt = m_completed ? PR_Now() : 0;
    r.signedInto("CompletedAt", &m_completedAt);
    if (!r.text("pubToken").empty())
        m_pubToken = r.text("pubToken");
    int64_t v = 0;
    // Only the number 1 counts as true here, unlike signedNonZero. The value is compared only
    // after a successful read, so what v held before does not matter.
    m_ranNoP2P = ZVStateFile::readSigned(r.text("ranNoP2P"), INT64_MIN, INT64_MAX, &v) && v == 1;
    m_noP2P = ZVStateFile::readSigned(r.text("noP2P"), INT64_MIN, INT64_MAX, &v) && v == 1;
    m_runningTime = -1;
    r.signedInto("runningTime", &m_runningTime);
    m_logLevel = 0;
    r.unsignedInto("logLevel", &m_logLevel);
    if (!r.text("logInfo").empty()) {
        const std::vector<char> log = ZVBase64::Decode(r.text("logInfo"));
        if (!log.empty())
            m_logInfo.assign(log.data(), static_cast<uint32_t>(log.size()));
    }
    if (r.has("PasswordHash")) {
        const std::vector<char> hash = ZVBase64::Decode(r.text("PasswordHash"));
        // A hash of any length but 64 bytes is ignored, and the record is then loaded as if it had
        // no password hash.
        if (hash.size() == 64)
            m_passwordHash = hash;
    }
    m_attrList->loadXml(element.findStanza("AttrList"));
    // Comes after the paths, since an email transaction without a package file of its own takes
    // m_relFile.
    loadEmailTransaction(element.findStanza("EmailTransaction"));
    m_transferType = r.text("TransferType");
}

// Rebuilds one record: the element supplies the settings and the package files supply the rest.
// Null is returned if either part is unusable. keepElement may be null; when given, it tells the
// caller whether the element is worth keeping because its files may be reachable later.
boost::shared_ptr<ZVTorrentStatus> ZVTorrentStatus::loadFromXML(ZVStanza* element, ZVCi& facade, bool* keepElement)
{
    if (keepElement != nullptr)
        *keepElement = false;
    if (element == nullptr || !element->tagMatches("Torrent"))
        return boost::shared_ptr<ZVTorrentStatus>();
    // Any text other than empty or "0" selects the live stream class. The choice has to be made
    // here, as an object's class cannot change once it is built.
    const std::string& live = element->findStanzaText("LiveStream");
    boost::shared_ptr<ZVTorrentStatus> ts(!live.empty() && live != "0" ? new ZVLiveStreamTorrentStatus(facade)
                                                                        : new ZVTorrentStatus(facade));
    // Must run before the package files are read, because it sets the paths they are read from.
    ts->readElement(*element, facade.saveFileMinor());
    ZVResult r;
    try {
        // A BitTorrent download's tracker is its metainfo's announce URL,
        // which the state file keeps only beside a token.
        r = ts->fileListFromFiles(ts->m_isBitTorrent && ts->m_tracker.empty());
    } catch (const ZVResultException& e) {
        // The exception is reduced to its result code, so a thrown failure and a returned one take
        // the same way out below.
        ZVLOG_DEBUG("%s", e.toStr().c_str());
        r = e.result;
    }
    if (r == ZV_OK) {
        ZVLOG_DEBUG("loaded torrentstatus %s", ts->m_hash.shortHex().c_str());
        return ts;
    }
    ZVLOG_ERROR("Error loading torrent file %s, tor# %d: %s", savedPathText(ts->m_relFile).c_str(),
                static_cast<int>(ts->getTorrentNo()), ZVResult_name(r));
    // One file out of reach is enough to keep the element. If both are gone from folders that
    // exist, or are present but damaged, trying again would not help and it stays false.
    if (keepElement != nullptr)
        *keepElement = mayComeBack(ts->m_relFile) || mayComeBack(ts->m_absFile);
    return boost::shared_ptr<ZVTorrentStatus>();
}
