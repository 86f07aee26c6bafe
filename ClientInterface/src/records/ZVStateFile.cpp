/*
 * Turns the saved state into settings and back, and replaces the file on disk in one step. On the
 * way in, readFile hands the bytes to parse, which yields a root and version, and readSettings
 * then picks the scalar values out of that root with the number readers. On the way out, writeHead
 * and writeTail append to one stream, with the caller's elements between them, and writeAtomically
 * stores the finished text. The functions are static and keep no state between calls, so the order
 * is up to the caller.
 */
#include "ZVStateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <boost/filesystem/operations.hpp>
#include <boost/regex.hpp>

#include "ZVCi.h"
#include "ZVFile.h"
#include "ZVLog.h"
#include "ZVResultException.h"
#include "ZVStanza.h"
#include "ZVUtil.h"

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

namespace {

const int64_t kMaxRepairedStateSize = 1000000;

std::string stateFileName(const fs::wpath& p) { return p.string(); }

// write(2) until everything is out or it fails.
bool writeAllToFd(int fd, const char* p, size_t n)
{
    // One write may take only part of the data: if 4 of 10 bytes go out, the next round offers the
    // remaining 6. An interrupted call is simply repeated.
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A rename is a change to the folder, so the folder needs its own flush to survive a power loss.
// Failure is not reported to the caller, because the new file is already in place by then.
void syncFolderOf(const fs::wpath& file)
{
    const fs::wpath folder = file.has_parent_path() ? file.parent_path() : fs::wpath(L".");
    const int fd = ::open(stateFileName(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (::fsync(fd) != 0)
        ZVLOG_DEBUG("fsync of %s failed: %s", stateFileName(folder).c_str(), std::strerror(errno));
    ::close(fd);
}

} // namespace

std::string ZVStateFile::escape(const std::string& text) { return ZVUtil_XMLEntityEncode(text, true); }

bool ZVStateFile::readUnsigned(const std::string& text, uint64_t max, uint64_t* value)
{
    boost::smatch m;
    if (!boost::regex_match(text, m, ZV_numRegEx))
        return false;
    uint64_t v = 0;
    if (!ZVUtil_parseDecimal(m[1].str(), &v) || v > max)
        return false;
    *value = v;
    return true;
}

bool ZVStateFile::readSigned(const std::string& text, int64_t min, int64_t max, int64_t* value)
{
    boost::smatch m;
    if (!boost::regex_match(text, m, ZV_signedRegEx))
        return false;
    std::string digits = m[1].str();
    const bool negative = !digits.empty() && digits[0] == '-';
    if (negative)
        digits.erase(0, 1);
    uint64_t magnitude = 0;
    if (!ZVUtil_parseDecimal(digits, &magnitude))
        return false;
    // Within int64 first, then within the field.
    if (!negative && magnitude > static_cast<uint64_t>(INT64_MAX))
        return false;
    // The negative side reaches one further than the positive: 9223372036854775808 is accepted
    // only with a minus sign.
    if (negative && magnitude > static_cast<uint64_t>(INT64_MAX) + 1)
        return false;
    // Subtracting in unsigned arithmetic wraps instead of overflowing, so the lowest int64 value
    // is reached without negating a signed number that has no positive counterpart.
    const int64_t v = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    if (v < min || v > max)
        return false;
    *value = v;
    return true;
}

bool ZVStateFile::readAtoi(const std::string& text, int64_t min, int64_t max, int64_t* value)
{
    size_t i = 0;
    while (i < text.size() && ZVUtil_isspace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    uint64_t magnitude = 0;
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        const unsigned d = static_cast<unsigned>(text[i] - '0');
        // Tested before multiplying, since a wrapped result could look valid. With
        // 1844674407370955161 read so far, a next digit 5 gives exactly UINT64_MAX and passes,
        // while a 6 is refused.
        if (magnitude > (UINT64_MAX - d) / 10)
            return false;
        magnitude = magnitude * 10 + d;
        ++i;
    }
    // No digits count as 0, as in atoi, but only where 0 lies within the caller's range. Text
    // after the digits is ignored, so "12abc" reads as 12.
    if (i == start) {
        if (min > 0 || max < 0)
            return false;
        *value = 0;
        return true;
    }
    // The same bound holds for both signs, so the negation below cannot overflow. The lowest int64
    // value is therefore refused here, though readSigned can take it.
    if (magnitude > static_cast<uint64_t>(INT64_MAX))
        return false;
    const int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (v < min || v > max)
        return false;
    *value = v;
    return true;
}

ZVResult ZVStateFile::parse(const char* data, size_t length, Document* out)
{
    *out = Document();
    // The parser takes one NUL-terminated text: a NUL inside would cut it.
    const std::string text(data, length);
    if (text.find('\0') != std::string::npos)
        return ZV_ERR_IO_ERROR;
    boost::shared_ptr<ZVStanza> root = ZVStanza::loadXMLSingle(text.c_str(), true);
    if (!root && static_cast<int64_t>(length) <= kMaxRepairedStateSize) {
        // Only the last occurrence is mended: "x/GettingBuild>" becomes "x</GettingBuild>". The
        // result must still parse as a whole, otherwise the file counts as damaged.
        const std::string::size_type at = text.rfind("/GettingBuild>");
        if (at != std::string::npos) {
            std::string repaired = text;
            repaired.insert(at, "<");
            root = ZVStanza::loadXMLSingle(repaired.c_str(), true);
        }
    }
    if (!root)
        return ZV_ERR_IO_ERROR;
    if (!root->tagMatches("ZelvoState"))
        return ZV_ERR_PARSING_CONTENT;
    const std::string& version = root->findStanzaText("FileVersion");
    // A file without a version element is taken as 1.0.
    if (version.empty()) {
        out->root = root;
        out->major = 1;
        out->minor = 0;
        return ZV_OK;
    }
    static const boost::regex pattern("(\\d+)\\.(\\d+)");
    boost::smatch m;
    uint64_t major = 0, minor = 0;
    // The whole text has to match: "1.2" passes, while "1.3", "2.0" and "1.2.1" are refused.
    // Raising the version in writeHead means raising this bound too, or the next start rejects its
    // own file.
    if (!boost::regex_match(version, m, pattern) || !ZVUtil_parseDecimal(m[1].str(), &major) ||
        !ZVUtil_parseDecimal(m[2].str(), &minor) || major != 1 || minor > 2) {
        ZVLOG_ERROR("Unrecognized save file version");
        return ZV_ERR_UNRECOGNIZED_VERSION;
    }
    out->root = root;
    out->major = 1;
    out->minor = static_cast<unsigned int>(minor);
    return ZV_OK;
}

ZVResult ZVStateFile::readFile(const fs::wpath& path, Document* out, bool* missing)
{
    *out = Document();
    *missing = false;
    boost::system::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // Only a file that is plainly absent sets *missing. Other status errors go on to the open
    // below and end as a plain ZV_ERR_IO_ERROR.
    if (st.type() == fs::file_not_found) {
        *missing = true;
        return ZV_ERR_IO_ERROR;
    }
    try {
        ZVFile file(path, ZVFile::ReadOnly);
        std::unique_ptr<std::vector<char> > bytes(file.readAll());
        if (!bytes)
            return ZV_ERR_IO_ERROR;
        return parse(bytes->data(), bytes->size(), out);
    } catch (const ZVResultException& e) {
        ZVLOG_DEBUG("%s", e.toStr().c_str());
        return ZV_ERR_IO_ERROR;
    } catch (const std::exception& e) {
        ZVLOG_DEBUG("reading %s: %s", stateFileName(path).c_str(), e.what());
        return ZV_ERR_IO_ERROR;
    }
}

double ZVStateFile::clampCrashReportRate(double rate)
{
    // A NaN compares false with both ends and would slip through the line below. Ordinary values
    // are clamped there: -0.5 gives 0 and 1.7 gives 1.
    if (std::isnan(rate))
        return 1.0;
    return rate < 0.0 ? 0.0 : rate > 1.0 ? 1.0 : rate;
}

void ZVStateFile::readSettings(const ZVStanza& root, Settings* s)
{
    uint64_t u = 0;
    int64_t v = 0;
    // The upload limit is a 32-bit field: a bigger number is no limit we set.
    if (readAtoi(root.findStanzaText("ULRate"), 0, UINT32_MAX, &v)) {
        s->ulRate = static_cast<uint32_t>(v);
        s->ulRateSet = true;
    }
    const std::string& profile = root.findStanzaText("LastProfileTime");
    if (!profile.empty()) {
        const pt::ptime t = ZVCi_parseTime(profile);
        // A time that cannot be parsed leaves the earlier value standing, whereas saveTime below
        // is overwritten in either case.
        if (!t.is_not_a_date_time())
            s->lastProfileTime = t;
    }
    const std::string& saved = root.findStanzaText("SaveTime");
    s->saveTime = saved.empty() ? pt::ptime(pt::not_a_date_time) : ZVCi_parseTime(saved);
    s->sessionId = root.findStanzaText("StartedSessionId");
    const std::string& port = root.findStanzaText("CorePort");
    // readAtoi would take an empty text as port 0, so emptiness is tested first.
    if (!port.empty()) {
        if (readAtoi(port, 0, UINT16_MAX, &v)) {
            s->corePort = static_cast<uint16_t>(v);
            s->corePortSet = true;
        } else {
            ZVLOG_WARN("Ignoring the saved core port %s", port.c_str());
        }
    }
    // The decimal point is required: "0.25" and "1." match, but a bare "1" does not and leaves the
    // rate as it was.
    static const boost::regex ratePattern("\\s*(\\d+\\.\\d*)\\s*");
    boost::smatch m;
    const std::string& rate = root.findStanzaText("CrashReportRate");
    if (boost::regex_match(rate, m, ratePattern)) {
        s->crashReportRate = clampCrashReportRate(std::strtod(m[1].str().c_str(), nullptr));
    }
    const std::string& pid = root.findStanzaText("SavedPid");
    if (!pid.empty())
        s->savedPid.assign(pid.begin(), pid.end());
    if (const ZVStanza* zones = root.findStanza("ZoneKeys")) {
        // Cleared as soon as the element exists, so an empty ZoneKeys element removes old keys,
        // and zoneKeysSet tells that case from an absent element.
        s->zoneKeys.clear();
        s->zoneKeysSet = true;
        for (const boost::shared_ptr<ZVStanza>& z : zones->children) {
            if (!z || !z->tagMatches("Zone"))
                continue;
            const std::string& id = z->findAttrValue("id");
            const std::string& key = z->findAttrValue("key");
            if (id.empty() || key.empty())
                continue;
            // Zone ids are signed 32-bit numbers; only the plain decimal
            // form of one that fits is taken.
            if (readUnsigned(id, INT32_MAX, &u))
                s->zoneKeys[static_cast<int32_t>(u)] = key;
        }
    }
    if (const ZVStanza* attrs = root.findStanza("ZVCiAttrList"))
        s->attributes.loadXml(attrs);
}

// Leaves the root element open; the text is well-formed only once writeTail has closed it.
void ZVStateFile::writeHead(std::stringstream& out, const Settings& s, const pt::ptime& now)
{
    out << "<ZelvoState>\n";
    out << "  <FileVersion>1.2</FileVersion>\n";
    out << "  <ULRate>" << s.ulRate << "</ULRate>\n";
    out << "  <LastProfileTime>" << ZVCi_timeAsString(s.lastProfileTime) << "</LastProfileTime>\n";
    out << "  <SaveTime>" << ZVCi_timeAsString(now) << "</SaveTime>\n";
    if (!s.sessionId.empty())
        out << "  <StartedSessionId>" << escape(s.sessionId) << "</StartedSessionId>\n";
    out << "  <CorePort>" << s.corePort << "</CorePort>\n";
    char rate[64];
    // A rate of 0.25 is written as 0.250000, the form with a point that readSettings looks for.
    // Clamping first also keeps the text far shorter than the buffer.
    std::snprintf(rate, sizeof rate, "%lf", clampCrashReportRate(s.crashReportRate));
    out << "  <CrashReportRate>" << rate << "</CrashReportRate>\n";
    if (!s.zoneKeys.empty()) {
        out << "  <ZoneKeys>\n";
        for (const std::map<int32_t, std::string>::value_type& z : s.zoneKeys)
            out << "    <Zone id=\"" << z.first << "\" key=\"" << escape(z.second) << "\"/>\n";
        out << "  </ZoneKeys>\n";
    }
    out << "      <ZVCiAttrList>\n";
    s.attributes.saveXmlFile(out, "    ");
    out << "      </ZVCiAttrList>\n";
}

void ZVStateFile::writeTail(std::stringstream& out, const Settings& s)
{
    if (!s.savedPid.empty())
        out << "  <SavedPid>" << escape(std::string(s.savedPid.begin(), s.savedPid.end())) << "</SavedPid>\n";
    out << "</ZelvoState>\n";
}

// The order of steps carries the guarantee: the new bytes reach the disk before the rename makes
// them current, and the old file is linked as prev before its name is taken over.
ZVResult ZVStateFile::writeAtomically(const fs::wpath& path, const fs::wpath& tmp, const fs::wpath& prev,
                                      const std::string& text)
{
    const std::string tmpName = stateFileName(tmp);
    const std::string pathName = stateFileName(path);
    // The file holds the session id, tokens and zone keys: the owner's only.
    ::unlink(tmpName.c_str());
    // O_EXCL insists on a new file, so the 0600 mode really applies; opening a leftover would keep
    // whatever mode it had.
    const int fd = ::open(tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        ZVLOG_ERROR("Couldn't create %s: %s", tmpName.c_str(), std::strerror(errno));
        return ZV_ERR_IO_ERROR;
    }
    // Without this flush, a crash after the rename could leave the final name on a file whose
    // contents never reached the disk.
    const bool written = writeAllToFd(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    // Kept now because close may overwrite errno before the message is built.
    const int writeErrno = errno;
    // Closing comes first in the condition, so the descriptor is released after a failed write as
    // well, and an error reported only at close still fails the save.
    if (::close(fd) != 0 || !written) {
        ZVLOG_ERROR("Couldn't write %s: %s", tmpName.c_str(), std::strerror(written ? errno : writeErrno));
        ::unlink(tmpName.c_str());
        return ZV_ERR_IO_ERROR;
    }
    // The state before this save stays readable as prev, should the new
    // file ever be damaged on disk.
    if (!prev.empty() && ::access(pathName.c_str(), F_OK) == 0) {
        // link refuses a name that exists, so the older prev goes first. The link shares the
        // current file's data, and the rename below only moves the name, leaving the old bytes
        // under prev. If linking fails, the save goes on without a fallback copy.
        const std::string prevName = stateFileName(prev);
        ::unlink(prevName.c_str());
        if (::link(pathName.c_str(), prevName.c_str()) != 0)
            ZVLOG_DEBUG("Couldn't keep %s: %s", prevName.c_str(), std::strerror(errno));
        else
            ::chmod(prevName.c_str(), 0600); // a file of an older run may have been readable by others
    }
    // rename swaps the name in one step, so a reader opening path gets either the old file or the
    // new one.
    if (::rename(tmpName.c_str(), pathName.c_str()) != 0) {
        ZVLOG_ERROR("Couldn't replace %s: %s", pathName.c_str(), std::strerror(errno));
        return ZV_ERR_IO_ERROR;
    }
    syncFolderOf(path);
    return ZV_OK;
}
