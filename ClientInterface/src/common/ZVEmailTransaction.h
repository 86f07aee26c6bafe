#pragma once

#include <map>
#include <sstream>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"
#include "ZVResult.h"
#include "ZVTorrentHash.h"

// What the central service needs to e-mail a package: sender, recipients,
// subject, message and the package file itself. Made on the main thread and
// shared with the publish and forward messages, which write it into their
// bodies on the service thread; the package file is read there, once per
// form, and kept Base64-encoded for resends.
class ZVEmailTransaction {
public:
    typedef std::map<std::string, boost::shared_ptr<ZVBuf> > Fields;

    // packageName: a path whose file name the recipient sees (the package
    // file's own name when empty). unused is accepted for the callers' sake.
    ZVEmailTransaction(const std::wstring& from, const std::wstring& to, const std::wstring& subject,
                       const std::wstring& body, const boost::filesystem::wpath& packageFile,
                       const boost::filesystem::wpath& packageName, bool sendCopyToSender, bool unused,
                       const Fields& extraFields);
    virtual ~ZVEmailTransaction();

    bool hasToField() const { return !m_to.empty(); }
    // Encodes the package file (zip: deflated when that is smaller).
    ZVResult readFileNow(bool zip);
    // Makes sure the encoded package that the full form (full) or the
    // minimal form needs is held: reads it when not; the read's result.
    ZVResult prepare(bool full);
    // indent -1: no blanks before an element and "\r\n" after each; n >= 0:
    // min(n, 32) blanks before each and no line ends.
    void fullStanzaAppend(std::ostream& out, int indent);
    void minimalStanzaAppend(std::ostream& out, int indent);
    // The same onto a text: the messages build their bodies in one string
    // reserved for the package, which a stream would copy twice more.
    void fullStanzaAppend(std::string& out, int indent);
    void minimalStanzaAppend(std::string& out, int indent);
    // The package file's name as the recipient gets it, XML-escaped.
    std::string conditionPackageFileName() const;
    static std::wstring conditionFilenameForUser(const boost::filesystem::wpath& path);

    const std::wstring& fileNameForUser() const { return m_fileNameForUser; }
    const std::wstring& packageName() const { return m_packageName; }
    const std::string& encodedPackage() const { return m_encoded; }
    bool zipped() const { return m_zipped; }
    const ZVTorrentHash& infoHash() const { return m_hash; }
    // The named values merged into the package file (kept with the record).
    const Fields& extraFields() const { return m_extraFields; }

    std::wstring m_from;
    std::wstring m_to;
    std::wstring m_subject;
    std::wstring m_body;
    boost::filesystem::wpath m_packageFile;
    bool m_sendCopyToSender;

private:
    ZVEmailTransaction(const ZVEmailTransaction&) = delete;
    ZVEmailTransaction& operator=(const ZVEmailTransaction&) = delete;

    std::wstring m_fileNameForUser;
    Fields m_extraFields;
    std::string m_encoded;
    std::wstring m_packageName;
    ZVTorrentHash m_hash;
    bool m_zipped;
};
