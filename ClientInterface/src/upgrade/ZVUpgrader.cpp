/*
 * Takes an upgrade offer from its announcement to an installer file the UI can present. An offer
 * passes the source, build and URL checks, then its package is fetched over https, then the
 * package's signature, and only a verified package is written to disk and handed to a private
 * torrent download. start() picks the next stage from the stored fields, so it can be called after
 * any change and after a restart. The state file carries those fields between runs. Results of
 * HTTP requests are matched by serial number, and at most one request is held at a time.
 */
#include "ZVUpgrader.h"
#include "ZVCiText.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>
#include <boost/shared_ptr.hpp>
#include <openssl/evp.h>

#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVCi.h"
#include "ZVCoreMsg.h"
#include "ZVException.h"
#include "ZVFile.h"
#include "ZVHttpRequest.h"
#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVResultException.h"
#include "ZVServiceLog.h"
#include "ZVStanza.h"
#include "ZVTSQueue.h"
#include "ZVTorrentStatus.h"
#include "ZVUpgraderTriggers.h"
#include "ZVUrlParser.h"
#include "ZVUtil.h"
#include "ZVXmlFormatConsts.h"

namespace fs = boost::filesystem;

namespace {

const int64_t MICROS = 1000000;

// The key that signs this program's upgrades unless a setting names another.
const char* const DEFAULT_SIGNING_KEY = "d838b62c087ba005444433fc1b8e1b91f6e65f02b45a9371ab1d2fe7d83a0f6b";
// The fixed length of an Ed25519 signature; signatureValid refuses any other size before it calls
// OpenSSL.
const size_t SIGNATURE_BYTES = 64;

// One key text for the whole process, created on first use. It returns a reference so that
// setSigningKey can replace it for every later check.
std::string& signingKeyText()
{
    static std::string key = DEFAULT_SIGNING_KEY;
    return key;
}

// Decodes exactly 64 hex digits into 32 bytes, the size of a raw Ed25519 public key. The pair "a7"
// becomes 10 * 16 + 7 = 167. On a bad digit out may hold the bytes decoded so far, so it counts
// only when the result is true.
bool hexBytes(const std::string& hex, std::string* out)
{
    if (hex.size() != 64)
        return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const auto digit = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        };
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        *out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}


// Leaves out untouched on failure, so a caller must test the result before it looks at the value.
// The length limit admits 19 digits, and strtoll clamps a number of that length that is beyond the
// 64-bit range.
bool parseSigned(const std::string& value, long long* out)
{
    boost::smatch m;
    if (!boost::regex_match(value, m, ZV_signedRegEx) || m[1].length() > 19)
        return false;
    *out = std::strtoll(m[1].str().c_str(), nullptr, 10);
    return true;
}

// The host of an https URL (lower case); empty for any other URL.
std::string httpsHost(const std::string& url)
{
    // The scheme is matched without regard to case, and the host is lowered below, so two hosts
    // can be compared with plain equality.
    if (!boost::algorithm::istarts_with(url, "https://"))
        return std::string();
    try {
        ZVUrlParser parsed{ZVByteRange(url), nullptr};
        std::string host = parsed.host;
        for (char& c : host)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return host;
    } catch (const ZVException&) {
        return std::string();
    }
}

} // namespace

// A text that does not decode leaves the current key in force. The key is kept as text and decoded
// again at each signature check.
bool ZVUpgrader::setSigningKey(const std::string& hex)
{
    std::string raw;
    if (!hexBytes(hex, &raw))
        return false;
    signingKeyText() = hex;
    return true;
}

std::string ZVUpgrader::signingKey() { return signingKeyText(); }

// Checks a detached Ed25519 signature over the whole package. A wrong length, an undecodable key
// or any OpenSSL failure counts as not valid.
bool ZVUpgrader::signatureValid(const std::string& bytes, const std::string& signature)
{
    std::string raw;
    if (signature.size() != SIGNATURE_BYTES || !hexBytes(signingKeyText(), &raw))
        return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    if (key == nullptr)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, hence the null digest argument, and verifies the message
    // in one call. The results are compared with 1 because these functions can also report failure
    // with a negative value.
    const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// Nothing is started here: start() waits for initialize, stateLoaded and a legal source, whichever
// comes last.
ZVUpgrader::ZVUpgrader(ZVCi& ci)
    : m_ci(ci), m_hasRunningBuild(false), m_hasOffer(false), m_requestSerial(0), m_triggers(nullptr),
      m_privateTorrent(0), m_finished(false), m_seedDuration(DEFAULT_SEED_SECONDS), m_stopAt(0), m_major(false),
      m_initialized(false), m_stateLoaded(false)
{
    setRunningBuildForTest(ZVBuildId::runningText());
    useFacadeTransfers();
}

// Binds the transfer operations to the facade. The lambdas capture this, so they must not outlive
// the upgrader. The other methods test an operation for being set before they call it.
void ZVUpgrader::useFacadeTransfers()
{
    // The private download's events stay in the facade.
    m_transfers.startPrivate = [this](const fs::wpath& package, const fs::wpath& folder, uint32_t* torrent) {
        return m_ci.startDownloadInternal(package, folder, torrent, false, true, std::string(), true);
    };
    m_transfers.resume = [this](uint32_t torrent) { return m_ci.resumeTransfer(torrent, true); };
    m_transfers.suspend = [this](uint32_t torrent) { return m_ci.suspendTransfer(torrent, true); };
    m_transfers.cancel = [this](uint32_t torrent) { return m_ci.cancelTransfer(torrent, true, -1, std::string(), -1); };
    // An unknown torrent and one without files both give an empty path, which downloadPercent
    // takes as an empty package.
    m_transfers.firstFile = [this](uint32_t torrent) {
        const ZVTorrentStatus* ts = m_ci.getTorrentStatus(torrent);
        return ts == nullptr || ts->m_files.empty() ? fs::wpath() : ts->m_files.front()->m_srcPath;
    };
}

ZVUpgrader::~ZVUpgrader()
{
    // After shutdown() the flag is already false, so the download is not suspended a second time;
    // clear() still drops what is left.
    if (m_initialized) {
        m_initialized = false;
        stop();
    }
    clear();
    m_hasRunningBuild = false;
}

// A text that does not parse switches upgrades off: start, stop, save and upgradeArrived all
// return early while m_hasRunningBuild is false.
void ZVUpgrader::setRunningBuildForTest(const std::string& text)
{
    ZVBuildId id;
    m_hasRunningBuild = id.fromString(text) == 0;
    m_runningBuild = id;
    if (!m_hasRunningBuild)
        ZVLOG_OBJ_ERROR(this, "Invalid ZELVO_BUILD_ID: '%s'. Upgrades are disabled.", text.c_str());
}

// ---------------------------------------------------------------------------
// The state file.

int ZVUpgrader::load(const ZVStanza* stanza)
{
    // Refused once initialize has run, because the clear below would throw away the request and
    // torrent number of work in progress.
    if (m_initialized)
        return -1;
    clear();
    if (stanza == nullptr)
        return 0;
    m_packageUrl = stanza->findStanzaText("GettingURL");
    // A missing element and a text that fails to convert both yield an empty path, so one bad
    // entry does not spoil the rest of the state.
    const auto path = [&](const char* name) {
        const std::string& t = stanza->findStanzaText(name);
        try {
            return t.empty() ? fs::wpath() : fs::wpath(ZVUtil_UTF8toWstr(ZVByteRange(t)));
        } catch (const ZVException&) {
            return fs::wpath();
        }
    };
    m_packageFile = path("ZelvoFile");
    m_contentFolder = path("ToDirectory");
    m_upgradeFile = path("UpgradeFile");
    // The parser has decoded the entities already.
    m_userMsg = stanza->findStanzaText("UserMsg");
    // Shared by the calls below and keeps its last value when one fails, which is why each line
    // tests the parse result before v.
    long long v = 0;
    m_finished = parseSigned(stanza->findStanzaText("TorrentFinished"), &v) && v == 1;
    m_stopAt = parseSigned(stanza->findStanzaText("StopAt"), &v) ? v : 0;
    m_major = parseSigned(stanza->findStanzaText("IsMajor"), &v) && v != 0;
    m_seedDuration = DEFAULT_SEED_SECONDS;
    // Checked before narrowing: 4294967297 would otherwise turn into a duration of 1 second. A
    // value outside the 32-bit range keeps the default.
    if (parseSigned(stanza->findStanzaText("SeedDuration"), &v) && v >= INT32_MIN && v <= INT32_MAX)
        m_seedDuration = static_cast<int32_t>(v);
    if (const ZVStanza* getting = stanza->findStanza("GettingBuild")) {
        ZVBuildId id;
        if (id.load(getting) == 0) {
            m_offerBuild = id;
            m_hasOffer = true;
        }
    }
    // A state file is outside input: a package URL that is not https, or a
    // file or folder outside the data directory, is forgotten (the URL's
    // host is checked against the legal source before it is fetched).
    if (!m_packageUrl.empty() && httpsHost(m_packageUrl).empty())
        m_packageUrl.clear();
    if (!m_contentFolder.empty() && !ownFolder(m_contentFolder))
        m_contentFolder.clear();
    // With the file forgotten but the offer and its URL still known, start() fetches the package
    // again.
    if (!m_packageFile.empty() && !ownFolder(m_packageFile))
        m_packageFile.clear();
    return 0;
}

// Writes what load reads back. Empty texts are left out, since load takes a missing element as
// empty, while the numbers are always written. Returns -1 and writes nothing without a valid
// running build.
int ZVUpgrader::save(std::ostream& out, int indent) const
{
    if (!m_hasRunningBuild)
        return -1;
    const ZVXmlFormatConsts f(indent);
    const auto str = [&](const char* name, const std::string& value) {
        if (!value.empty())
            ZVBuildId::writeStr(out, name, value, f);
    };
    // Encoded here because the XML parser decodes entities when the file is read; without it an
    // "&" in a URL would break the state file.
    str("GettingURL", ZVUtil_XMLEntityEncode(m_packageUrl, false));
    str("ZelvoFile", ZVUtil_XMLEntityEncode(ZVUtil_wstrToUTF8(m_packageFile.wstring()), false));
    str("ToDirectory", ZVUtil_XMLEntityEncode(ZVUtil_wstrToUTF8(m_contentFolder.wstring()), false));
    str("UpgradeFile", ZVUtil_XMLEntityEncode(ZVUtil_wstrToUTF8(m_upgradeFile.wstring()), false));
    str("UserMsg", ZVUtil_XMLEntityEncode(m_userMsg, false));
    ZVBuildId::writeInt(out, "TorrentFinished", m_finished ? 1 : 0, f);
    ZVBuildId::writeInt(out, "SeedDuration", m_seedDuration, f);
    ZVBuildId::writeInt(out, "StopAt", m_stopAt, f);
    ZVBuildId::writeInt(out, "IsMajor", m_major ? 1 : 0, f);
    if (m_hasOffer) {
        out << f.indent << "<GettingBuild>" << f.newline;
        m_offerBuild.save(out, ZVXmlFormatConsts(indent + 2));
        out << f.indent << "</GettingBuild>" << f.newline;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Stages.

void ZVUpgrader::initialize()
{
    m_initialized = true;
    start();
}

// A separate gate from initialize, so that start() cannot act on empty fields before the saved
// offer has been read.
void ZVUpgrader::stateLoaded()
{
    m_stateLoaded = true;
    start();
}

// The source is also what package URLs are checked against, so no stage runs while it is empty.
void ZVUpgrader::setLegalSource(const std::string& source)
{
    m_legalSource = source;
    start();
}

// True only for a direct child of the data directory, file or folder. In the data directory,
// "Upgrade12" passes, "a/b" fails because its parent is "a", and "../x" fails because it
// normalizes to a place outside. The comparison works on the path text, so the entry need not
// exist yet.
bool ZVUpgrader::ownFolder(const fs::wpath& folder) const
{
    const fs::wpath data = m_ci.settings().dataDir;
    if (folder.empty() || data.empty())
        return false;
    const fs::wpath normal = folder.lexically_normal();
    const fs::wpath name = normal.filename();
    // Such a last part names a directory itself or its parent, not an entry of its own.
    if (name.empty() || name == L"." || name == L"..")
        return false;
    return normal.parent_path() == data.lexically_normal();
}

bool ZVUpgrader::packageUrlAllowed(const std::string& url) const
{
    const std::string host = httpsHost(url);
    // The emptiness test matters: two URLs that are not https both give an empty host and would
    // otherwise compare equal.
    return !host.empty() && host == httpsHost(m_legalSource);
}

// Chooses the next step from the stored fields: nothing once seeding is over, the private download
// when a package file exists, otherwise the package fetch. Repeated calls do no harm, because a
// known torrent is only resumed and a running request is left alone.
void ZVUpgrader::start()
{
    if (!m_initialized || !m_stateLoaded || !m_hasRunningBuild || m_legalSource.empty())
        return;
    // The upgrade is complete and its seeding time has passed, so the torrent is not resumed after
    // a restart.
    if (m_finished && m_stopAt < PR_Now())
        return;
    if (!m_packageFile.empty()) {
        if (!m_transfers.startPrivate) {
            ZVLOG_OBJ_WARN(this, "Upgrade file %s is here; its private download is not available in this build",
                       ZVUtil_wstrToUTF8(m_packageFile.wstring()).c_str());
            return;
        }
        ZVResult r = ZV_OK;
        if (m_privateTorrent == 0) {
            uint32_t number = 0;
            r = m_transfers.startPrivate(m_packageFile, m_contentFolder, &number);
            // A duplicate means the torrent is already there, for instance from an earlier run;
            // its number is kept so that the resume below can address it.
            if (r == ZV_OK || r == ZV_ERR_DUPLICATE_TORRENT)
                m_privateTorrent = number;
        }
        if ((r == ZV_ERR_DUPLICATE_TORRENT || (r == ZV_OK && m_privateTorrent != 0)) && m_transfers.resume)
            r = m_transfers.resume(m_privateTorrent);
        if (r != ZV_OK)
            ZVLOG_OBJ_ERROR(this, "Got error %s when downloading upgrade file %s to %s", ZVResult_name(r),
                        ZVUtil_wstrToUTF8(m_packageFile.wstring()).c_str(),
                        ZVUtil_wstrToUTF8(m_contentFolder.wstring()).c_str());
        // Returns even after an error: with a package file in place the package is not fetched
        // again.
        return;
    }
    // A request being held means that a package or signature fetch is in progress, and a second
    // one would replace it.
    if (!m_hasOffer || m_packageUrl.empty() || m_request)
        return;
    // Repeated although upgradeArrived has checked it, because the URL may come from the state
    // file.
    if (!packageUrlAllowed(m_packageUrl)) {
        ZVLOG_OBJ_ERROR(this, "Refusing to fetch an upgrade package that is not on https at %s: %s",
                    ZVServiceLog::url(m_legalSource).c_str(), ZVServiceLog::url(m_packageUrl).c_str());
        return;
    }
    // Puts the exchange back in its first phase, so the next HTTP result is read as a package and
    // not as a signature.
    m_fetchingSignature = false;
    m_unsignedPackage.clear();
    sendRequest(m_packageUrl, MAX_PACKAGE_BYTES);
}

// Replaces any request held so far and remembers the new serial, by which consumeHttpResult
// recognizes the answer. Returns false, with the old request untouched, when there is no scheduler
// or event queue. The size limit has to be set before the send.
bool ZVUpgrader::sendRequest(const std::string& url, uint32_t maxBytes)
{
    if (m_ci.getScheduler() == nullptr || !m_ci.getEventQueue())
        return false;
    m_triggers = new ZVUpgraderTriggers();
    m_request.reset(new ZVHttpRequest(this, httpUpgrade, url, *m_ci.getEventQueue(), m_ci.getProxySettings(),
                                      m_triggers, 1));
    m_request->setMaxBodySize(maxBytes);
    m_requestSerial = m_request->serial();
    m_request->send(m_ci.getScheduler());
    return true;
}

// Filters an announcement in order: valid running build, right message type, legal source,
// parseable build, newer than the running build, better than a pending offer, allowed package URL.
// Until all of these hold, the pending offer and its files stay as they are.
void ZVUpgrader::upgradeArrived(ZVCoreMsg* msg)
{
    if (!m_hasRunningBuild) {
        ZVLOG_OBJ_DEBUG(this, "Ignoring an upgrade: no build id");
        return;
    }
    if (msg == nullptr || msg->type != ZV_XMPP_UPGRADEMSGARRIVED) {
        ZVLOG_OBJ_ERROR(this, "ZVUpgrader_upgradeAvailable called for wrong message type: %s",
                    msg ? ZVResult_name(static_cast<ZVResult>(msg->type)) : "null");
        return;
    }
    if (m_legalSource.empty()) {
        ZVLOG_OBJ_ERROR(this, "ZV_XMPP_UPGRADEMSGARRIVED should have been held for FindServices");
        return;
    }
    const XMPPUpgradeArrivedParams* p = ZVCoreMsg_params<XMPPUpgradeArrivedParams>(msg);
    // Null parameters give an empty source, which cannot equal the non-empty legal source, so p is
    // not dereferenced further down.
    const std::string source = p ? ZVCi_text(p->source) : std::string();
    if (!boost::algorithm::iequals(source, m_legalSource) || !boost::algorithm::istarts_with(source, "https://")) {
        ZVLOG_OBJ_ERROR(this, "Upgrade request received from %s; valid source is %s", ZVServiceLog::url(source).c_str(),
                    ZVServiceLog::url(m_legalSource).c_str());
        return;
    }
    ZVBuildId offered;
    if (offered.fromString(ZVCi_text(p->buildId)) != 0) {
        ZVLOG_OBJ_ERROR(this, "Received an upgrade to an invalid build id: %s", ZVCi_text(p->buildId).c_str());
        return;
    }
    if (!offered.replaces(m_runningBuild)) {
        ZVLOG_OBJ_DEBUG(this, "Ignoring an upgrade that doesn't replace the current version: %s",
                        ZVCi_text(p->buildId).c_str());
        return;
    }
    // A better offer takes over from a pending one even when that one is already downloading or
    // finished.
    if (m_hasOffer && !offered.replaces(m_offerBuild)) {
        ZVLOG_OBJ_DEBUG(this, "Already have better upgrade than %s pending", ZVCi_text(p->buildId).c_str());
        return;
    }
    const std::string url = ZVCi_text(p->url);
    if (!packageUrlAllowed(url)) {
        ZVLOG_OBJ_ERROR(this, "Ignoring an upgrade whose package is not on https at %s: %s",
                    ZVServiceLog::url(m_legalSource).c_str(), ZVServiceLog::url(url).c_str());
        return;
    }
    // The order matters: stop and killOldFiles need the torrent number and paths that clear wipes.
    stop();
    killOldFiles();
    clear();
    ZVLOG_OBJ_INFO(this, "Message to upgrade to build %s arrived", offered.toString().c_str());
    m_offerBuild = offered;
    m_hasOffer = true;
    m_packageUrl = url;
    // A duration of zero or less selects the default; 1 second is the smallest value taken from
    // the message.
    m_seedDuration = p->seedDuration < 1 ? DEFAULT_SEED_SECONDS : p->seedDuration;
    m_userMsg = ZVCi_text(p->userMsg);
    m_major = p->major;
    // clear leaves this flag alone. Left true, it would keep downloadPercent from announcing the
    // new upgrade.
    m_finished = false;
    start();
    // A restart goes on with this offer.
    m_ci.saveState();
}

// Drops the request only if it is still the one that was answered. If package request 7 has led to
// signature request 8, the serials differ and the new request survives.
bool ZVUpgrader::httpResult(ZVCoreMsg* msg)
{
    const bool consumed = consumeHttpResult(msg);
    if (consumed && msg->requestId == m_requestSerial)
        dropRequest();
    return consumed;
}

// m_triggers is cleared first because it is a bare pointer to an object that disappears with the
// request.
void ZVUpgrader::dropRequest()
{
    // The request's triggers go with it.
    m_triggers = nullptr;
    m_request.reset();
    m_requestSerial = 0;
}

// Returns false for a message that is not this object's, and true once the result is used up,
// including when it was an error. The same method serves both phases, told apart by
// m_fetchingSignature.
bool ZVUpgrader::consumeHttpResult(ZVCoreMsg* msg)
{
    if (msg == nullptr || msg->type != ZV_MSG_HTTP_RESULT) {
        ZVLOG_OBJ_ERROR(this, "ZVUpgrader_httpResult called for wrong message type: %s",
                    msg ? ZVResult_name(static_cast<ZVResult>(msg->type)) : "null");
        return false;
    }
    // A late answer to a dropped or replaced request fails this test. Serial 0 stands for no
    // request and must not match.
    if (!m_request || msg->requestId == 0 || msg->requestId != m_requestSerial)
        return false;
    ZVHttpRequest& request = *m_request;
    if (request.getType() != httpUpgrade) {
        ZVLOG_OBJ_ERROR(this, "ZVHttpRequest returned with the wrong type: %d", static_cast<int>(request.getType()));
        return true;
    }
    if (m_fetchingSignature) {
        // Whatever came (a failure or a redirect: nothing) judges the package now.
        const ZVBuf* sig = msg->result == ZV_OK && !(m_triggers != nullptr && m_triggers->redirected())
                               ? request.getReturnText()
                               : nullptr;
        // The signature is copied into its own string because takeSignedPackage may call clear,
        // which destroys the request it was read from.
        takeSignedPackage(sig != nullptr ? std::string(sig->data, sig->length) : std::string());
        return true;
    }
    if (msg->result != ZV_OK) {
        ZVLOG_OBJ_ERROR(this, "Error getting upgrade file from http: %d", static_cast<int>(msg->result));
        return true;
    }
    // packageUrlAllowed has judged only the URL that was asked for, so a body from a redirect
    // target is not accepted.
    if (m_triggers != nullptr && m_triggers->redirected()) {
        ZVLOG_OBJ_ERROR(this, "Upgrade file from http was redirected; not taken");
        return true;
    }
    if (!m_hasOffer) {
        ZVLOG_OBJ_DEBUG(this, "Ignoring a canceled upgrade file from http");
        return true;
    }
    // The bytes are copied to m_unsignedPackage further down, before sendRequest replaces the
    // request; neither body nor request may be used after that call.
    const ZVBuf* body = request.getReturnText();
    if (body == nullptr || body->length == 0) {
        ZVLOG_OBJ_ERROR(this, "Empty upgrade file from http");
        return true;
    }
    boost::shared_ptr<ZVMetaInfo> meta;
    // A body that is no valid package is dropped here, before a second request is spent on its
    // signature.
    if (ZVMetaInfo::createFromBuf(body->data, body->length, 7, &meta) != ZV_OK || !meta) {
        ZVLOG_OBJ_ERROR(this, "Invalid upgrade .zelvo file from http");
        return true;
    }
    // Nothing is written or started before its signature is checked.
    m_unsignedPackage.assign(body->data, body->length);
    m_fetchingSignature = true;
    std::string sigUrl = m_packageUrl;
    // The suffix belongs to the path, so it goes in front of a query or fragment: "a.zelvo?x=1"
    // becomes "a.zelvo.sig?x=1".
    const size_t query = sigUrl.find_first_of("?#");
    sigUrl.insert(query == std::string::npos ? sigUrl.size() : query, ".sig");
    // This request's result is being handled: the next one replaces it.
    if (!sendRequest(sigUrl, SIGNATURE_BYTES * 2)) {
        // The offer and its URL stay, so a later start() begins again with the package.
        m_fetchingSignature = false;
        m_unsignedPackage.clear();
    }
    return true;
}

// Decides on the package held in memory. A bad signature ends the offer for good, while a valid
// one leads to a file on disk, a content folder and the private download. If writing the file
// fails, the offer stays but no download is started.
void ZVUpgrader::takeSignedPackage(const std::string& signature)
{
    m_fetchingSignature = false;
    std::string bytes;
    // Empties the member on every path out of this method, including the refusal.
    bytes.swap(m_unsignedPackage);
    if (!signatureValid(bytes, signature)) {
        // Downloaded code is run by the user: an offer whose package is not
        // signed by the upgrade key is refused whole, and not fetched again.
        ZVLOG_OBJ_ERROR(this, "Upgrade to build %s refused: its package's signature is %s",
                        m_offerBuild.toString().c_str(),
                    signature.empty() ? "missing" : "not the upgrade key's");
        // clear forgets the offer and URL, and saving at once keeps a restart from fetching the
        // refused package again.
        clear();
        m_ci.saveState();
        return;
    }
    ZVBuf held(bytes.data(), static_cast<uint32_t>(bytes.size()));
    const ZVBuf* body = &held;
    const fs::wpath data = m_ci.settings().dataDir;
    const std::wstring number = std::to_wstring(m_offerBuild.number);
    // Named after the build number: for build 12 the file is Upgrade12.zelvo and the folder
    // Upgrade12, both directly in the data directory as ownFolder demands.
    const fs::wpath file = data / (L"Upgrade" + number + L".zelvo");
    // Written beside and renamed over: a file left by an earlier run (or a
    // crash mid-write) never blocks the offer, and no half file is taken.
    const fs::wpath temporary = data / (L"Upgrade" + number + L".zelvo.tmp");
    const std::string shown = ZVUtil_wstrToUTF8(file.wstring());
    boost::system::error_code ec;
    // The file is opened with FailIfExists below, so a leftover temporary has to go first. The
    // error is ignored here, as the open reports a file that could not be removed.
    fs::remove(temporary, ec);
    try {
        ZVFile out(temporary, ZVFile::FailIfExists | ZVFile::Create | ZVFile::ReadWrite);
        // The inner try keeps out in scope, so a failed write can still mark the partial file for
        // deletion on close.
        try {
            out.write(body->data, body->length);
        } catch (const ZVException& e) {
            ZVLOG_OBJ_DEBUG(this, "%s", e.toStr().c_str());
            out.m_deleteOnClose = true;
            return;
        }
    } catch (const ZVException& e) {
        ZVLOG_OBJ_ERROR(this, "Failed to create %s : %s", shown.c_str(), e.toStr().c_str());
        return;
    }
    // Happens after the block above has ended and closed the file, so the final name only ever
    // refers to a completely written package.
    fs::rename(temporary, file, ec);
    if (ec) {
        ZVLOG_OBJ_ERROR(this, "Failed to create %s : %s", shown.c_str(), ec.message().c_str());
        fs::remove(temporary, ec);
        return;
    }
    // Set only after the rename succeeded; from here on start() takes the download branch instead
    // of fetching.
    m_packageFile = file;
    m_contentFolder = data / (L"Upgrade" + number);
    // The installer lands here: nobody else may put anything in it.
    fs::create_directories(m_contentFolder, ec);
    if (ec || ZVUtil_TryChmod(m_contentFolder, 0700) != ZV_OK)
        ZVLOG_OBJ_DEBUG(this, "could not create directory %s", ZVUtil_wstrToUTF8(m_contentFolder.wstring()).c_str());
    start();
    // Saved with the file and folder set, so a restart continues with the private download.
    m_ci.saveState();
    return;
}

void ZVUpgrader::downloadPercent(ZVCoreMsg* msg)
{
    if (msg == nullptr || msg->type != ZV_MSG_DOWNLOAD_PERCENT) {
        ZVLOG_OBJ_ERROR(this, "ZVUpgrader_downloadPercent called for wrong message type: %s",
                    msg ? ZVResult_name(static_cast<ZVResult>(msg->type)) : "null");
        return;
    }
    downloadPercent(msg->torrent, static_cast<int32_t>(msg->param));
}

// Acts on the private torrent only, and number 0 means there is none. Negative values are errors,
// 1000 is completion, and anything between is ignored.
void ZVUpgrader::downloadPercent(uint32_t torrent, int32_t value)
{
    if (m_privateTorrent == 0 || torrent != m_privateTorrent)
        return;
    if (value < 0) {
        ZVLOG_OBJ_ERROR(this, "Error downloading %s", ZVUtil_wstrToUTF8(m_packageFile.wstring()).c_str());
        return;
    }
    if (value != 1000)
        return;
    const fs::wpath first = m_transfers.firstFile ? m_transfers.firstFile(m_privateTorrent) : fs::wpath();
    if (first.empty()) {
        ZVLOG_OBJ_ERROR(this, "Upgrade .zelvo file was empty");
        return;
    }
    m_upgradeFile = first;
    // PR_Now counts microseconds, so the seconds are scaled: a duration of 3600 sets the end
    // 3,600,000,000 ahead.
    m_stopAt = PR_Now() + static_cast<PRTime>(m_seedDuration) * MICROS;
    // A repeated completion, as after a resume, moves the end of seeding but posts no second
    // message to the UI.
    if (m_finished)
        return;
    m_finished = true;
    m_ci.saveState();
    const std::string path = ZVUtil_wstrToUTF8(m_upgradeFile.wstring());
    ZVLOG_OBJ_DEBUG(this, "Notifying UI that upgrade %s is available", path.c_str());
    m_ci.addCoreMessage(ZVCoreMsg_createUpgradeAvailable(path.c_str(), m_userMsg.c_str(), m_major));
}

// Posts the announcement again for an upgrade that finished earlier, for example in a previous
// run. Once the offered build no longer replaces the running one, as after installing it, nothing
// is posted.
void ZVUpgrader::checkUpgradeAvailable()
{
    if (!m_finished || m_upgradeFile.empty() || !m_hasOffer || !m_offerBuild.replaces(m_runningBuild))
        return;
    const std::string path = ZVUtil_wstrToUTF8(m_upgradeFile.wstring());
    m_ci.addCoreMessage(ZVCoreMsg_createUpgradeAvailable(path.c_str(), m_userMsg.c_str(), m_major));
}

// Ends seeding when its time is up. A download that has not finished is not limited by this.
void ZVUpgrader::tick()
{
    if (m_finished && m_privateTorrent != 0 && m_stopAt < PR_Now())
        stop();
}

// Suspends the torrent instead of cancelling it and keeps its number, so start() can resume it.
// The request is dropped, and a later start() sends it anew.
void ZVUpgrader::stop()
{
    if (!m_hasRunningBuild || m_legalSource.empty())
        return;
    dropRequest();
    if (m_privateTorrent != 0 && m_transfers.suspend)
        m_transfers.suspend(m_privateTorrent);
}

void ZVUpgrader::shutdown()
{
    // Cleared first, so that no later call of start() can begin new work. stop returns early
    // without a legal source, which is why the request is dropped once more below.
    m_initialized = false;
    stop();
    // A request still running reports into the facade's queue: it goes
    // while the facade's HTTP thread is still there.
    dropRequest();
}

// Cancels the torrent before deleting its files. It must run before clear, which forgets the
// paths.
void ZVUpgrader::killOldFiles()
{
    if (m_privateTorrent != 0 && m_transfers.cancel)
        m_transfers.cancel(m_privateTorrent);
    m_privateTorrent = 0;
    boost::system::error_code ec;
    // The place is checked again right before deleting, so only direct children of the data
    // directory are removed; the same holds for the folder, which goes with all its contents.
    if (!m_packageFile.empty() && ownFolder(m_packageFile)) {
        fs::remove(m_packageFile, ec);
        if (ec)
            ZVLOG_OBJ_DEBUG(this, "failed to remove file : %s", ec.message().c_str());
    }
    if (!m_contentFolder.empty() && ownFolder(m_contentFolder))
        ZVUtil_DeleteWholeDamnDirTree(m_contentFolder);
}

// Forgets the offer and any running request without touching files or the torrent itself.
// m_finished, m_stopAt and m_seedDuration are not reset here; load and upgradeArrived assign the
// ones they need afterwards.
void ZVUpgrader::clear()
{
    dropRequest();
    m_hasOffer = false;
    m_offerBuild = ZVBuildId();
    m_packageUrl.clear();
    m_packageFile.clear();
    m_contentFolder.clear();
    m_upgradeFile.clear();
    m_userMsg.clear();
    m_privateTorrent = 0;
    m_major = false;
}
