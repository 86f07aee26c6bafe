/*
 * Turns a package file and the mail's texts into XML elements, in a full or a minimal form. Each
 * append calls prepare, which reads the file through readFileNow only when the Base64 text already
 * held does not suit that form. Both forms share that held text with its zipped flag, hash and
 * package name, so the order of calls decides whether the file is read again. A failed read is
 * logged and nothing is appended.
 */
#include "ZVEmailTransaction.h"

#include <algorithm>

#include "ZVLog.h"
#include "ZVMetaInfo.h"
#include "ZVResultException.h"
#include "ZVUtil.h"

namespace fs = boost::filesystem;

namespace {

const std::wstring MAIL_ZELVO_ENDING = L".zelvo";

// The size test keeps the subtraction below from wrapping; a name of just the six-character ending
// passes. The comparison is case-sensitive.
bool mailEndsWithZelvo(const std::wstring& s)
{
    return s.size() > 5 && s.compare(s.size() - MAIL_ZELVO_ENDING.size(), MAIL_ZELVO_ENDING.size(), MAIL_ZELVO_ENDING) == 0;
}

// One element of a form: its indent before, its line end after; the
// element given in pieces, so the package text is never copied into a
// temporary.
void mailLine(std::string& out, int indent, const std::string& open, const std::string& text, const char* close)
{
    if (indent >= 0)
        out.append(static_cast<size_t>(std::min(indent, 32)), ' ');
    out += open;
    out += text;
    out += close;
    if (indent < 0)
        out += "\r\n";
}

std::string mailPathText(const fs::wpath& p) { return ZVUtil_wstrToUTF8(p.wstring()); }

} // namespace

// Only stores its arguments; the file is first read when a form is appended. Without a package
// name the file's own name is shown to the user.
ZVEmailTransaction::ZVEmailTransaction(const std::wstring& from, const std::wstring& to, const std::wstring& subject,
                                       const std::wstring& body, const fs::wpath& packageFile,
                                       const fs::wpath& packageName, bool sendCopyToSender, bool,
                                       const Fields& extraFields)
    : m_from(from), m_to(to), m_subject(subject), m_body(body), m_packageFile(packageFile),
      m_sendCopyToSender(sendCopyToSender),
      m_fileNameForUser(conditionFilenameForUser(packageName.empty() ? packageFile : packageName)),
      m_extraFields(extraFields), m_zipped(false)
{
}

ZVEmailTransaction::~ZVEmailTransaction() {}

// Keeps only the last path component and replaces spaces: "mail/my show.zelvo" becomes
// "my_show.zelvo".
std::wstring ZVEmailTransaction::conditionFilenameForUser(const fs::wpath& path)
{
    std::wstring name = path.filename().wstring();
    std::replace(name.begin(), name.end(), L' ', L'_');
    return name;
}

ZVResult ZVEmailTransaction::readFileNow(bool zip)
{
    // What was held is dropped before the read, so if the read fails m_encoded stays empty and the
    // next prepare tries again.
    if (!m_encoded.empty()) {
        ZVLOG_OBJ_WARN(this, "Rereading %s", mailPathText(m_packageFile).c_str());
        m_encoded.clear();
        m_packageName.clear();
        m_hash = ZVTorrentHash();
    }
    // The read fills locals, so a failure part way never leaves a new text beside an old hash or
    // name.
    std::string encoded;
    bool zipped = false;
    ZVTorrentHash hash;
    std::wstring name;
    ZVResult r;
    try {
        r = ZVMetaInfo::readToB64(m_packageFile, zip, m_extraFields, &encoded, &zipped, hash, &name);
    } catch (const ZVResultException& e) {
        // A file that cannot be opened is reported by an exception.
        ZVLOG_OBJ_DEBUG(this, "%s", e.toStr().c_str());
        // Turned into a result code here, so callers handle both kinds of failure through the one
        // return value.
        r = e.result;
    }
    if (r != ZV_OK)
        return r;
    // Swapped rather than assigned, which spares a copy of the whole package text.
    m_encoded.swap(encoded);
    m_zipped = zipped;
    m_hash = hash;
    m_packageName = name;
    return ZV_OK;
}

ZVResult ZVEmailTransaction::prepare(bool full)
{
    // The full form takes whatever is held; the minimal form sends the
    // package uncompressed only.
    if (full)
        return m_encoded.empty() ? readFileNow(true) : ZV_OK;
    // After a full form that held zipped text, the minimal form reads the file again with zip off.
    // A later full form then reuses that uncompressed text.
    return m_encoded.empty() || m_zipped ? readFileNow(false) : ZV_OK;
}

// The user's name wins if it has the ending, then the package's own name. Otherwise the ending is
// added to the package's name: with "my_show" and "Show" the result is "Show.zelvo". The result is
// already XML-escaped, so callers must not encode it again.
std::string ZVEmailTransaction::conditionPackageFileName() const
{
    std::wstring name;
    if (mailEndsWithZelvo(m_fileNameForUser))
        name = m_fileNameForUser;
    else if (mailEndsWithZelvo(m_packageName))
        name = m_packageName;
    else
        name = m_packageName + MAIL_ZELVO_ENDING;
    return ZVUtil_XMLEntityEncode(name);
}

// The stream forms build the whole text in a string first; after a failed read that string is
// empty and the stream gets no elements.
void ZVEmailTransaction::fullStanzaAppend(std::ostream& out, int indent)
{
    std::string text;
    fullStanzaAppend(text, indent);
    out << text;
}

void ZVEmailTransaction::minimalStanzaAppend(std::ostream& out, int indent)
{
    std::string text;
    minimalStanzaAppend(text, indent);
    out << text;
}

void ZVEmailTransaction::fullStanzaAppend(std::string& out, int indent)
{
    // Must come before the elements are built, because it sets the package name, zipped flag and
    // text they use.
    const ZVResult r = prepare(true);
    if (r != ZV_OK) {
        ZVLOG_OBJ_ERROR(this, "Error %s reading file %s", ZVResult_name(r), mailPathText(m_packageFile).c_str());
        return;
    }
    // Reserves the package text plus some room for the small elements, so that appending the large
    // text seldom forces a reallocation.
    out.reserve(out.size() + m_encoded.size() + 1024);
    mailLine(out, indent, "<from>", ZVUtil_XMLEntityEncode(m_from), "</from>");
    mailLine(out, indent, "<to>", ZVUtil_XMLEntityEncode(m_to), "</to>");
    mailLine(out, indent, "<subject>", ZVUtil_XMLEntityEncode(m_subject), "</subject>");
    mailLine(out, indent, "<body>", ZVUtil_XMLEntityEncode(m_body), "</body>");
    mailLine(out, indent, "<sendCopyToSender>", m_sendCopyToSender ? "true" : "false", "</sendCopyToSender>");
    mailLine(out, indent, "<packageName>", ZVUtil_XMLEntityEncode(m_packageName), "</packageName>");
    mailLine(out, indent, "<packageFileName>", conditionPackageFileName(), "</packageFileName>");
    mailLine(out, indent, "<zipped>", m_zipped ? "true" : "false", "</zipped>");
    // The package text needs no escaping: Base64 has no character that is special in XML.
    mailLine(out, indent, "<packageFile>\r\n", m_encoded, "\r\n</packageFile>");
}

void ZVEmailTransaction::minimalStanzaAppend(std::string& out, int indent)
{
    // May replace zipped text held from a full form, so m_zipped is read only after this call.
    const ZVResult r = prepare(false);
    if (r != ZV_OK) {
        ZVLOG_OBJ_ERROR(this, "Error %s reading file %s", ZVResult_name(r), mailPathText(m_packageFile).c_str());
        return;
    }
    out.reserve(out.size() + m_encoded.size() + 256);
    mailLine(out, indent, "<packageFileZipped>", m_zipped ? "true" : "false", "</packageFileZipped>");
    mailLine(out, indent, "<packageFile>\r\n", m_encoded, "\r\n</packageFile>");
    // With both names empty the result would be a bare ".zelvo", so the element is left out.
    if (!m_fileNameForUser.empty() || !m_packageName.empty())
        mailLine(out, indent, "<packageFileName>", conditionPackageFileName(), "</packageFileName>");
}
