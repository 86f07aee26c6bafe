#pragma once

// The road of a package sent from here: a record composed here takes files
// until it is closed, then packages on a thread of its own and is published
// when packaging completes; the report of the completed upload; forwarding a
// package listed here to new recipients. Main thread only.

#include <cstdint>
#include <map>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVResult.h"

class ZVBuf;
class ZVCi;
class ZVTorrentStatus;
struct ZVCoreMsg;

class ZVCiSending : private boost::noncopyable {
public:
    typedef std::map<std::string, boost::shared_ptr<ZVBuf> > Fields;

    explicit ZVCiSending(ZVCi& ci);

    // A record composed with its first file, taking more until upload.
    ZVResult upload(uint32_t torrent, void* emailCookie);
    ZVResult addFile(const boost::filesystem::wpath& source, const boost::filesystem::wpath& relName,
                     uint32_t torrent);
    ZVResult compose(const std::wstring& comment, const boost::filesystem::wpath& userFile,
                     const std::wstring& packageName, uint32_t* outTorrent, const std::string& transferType);
    // With an empty "to" the package is published without an e-mail.
    ZVResult uploadAndEmail(uint32_t torrent, const std::wstring& from, const std::wstring& to,
                            const std::wstring& subject, const std::wstring& body,
                            const boost::filesystem::wpath& packageFile, const boost::filesystem::wpath& packageName,
                            bool copyToSender, bool unused, const Fields& extraFields, void* emailCookie);
    // Mails a package listed here (received or sent) to new recipients;
    // ZV_MSG_EMAILSENDOK follows once the service has answered.
    ZVResult forwardAndEmail(uint32_t torrent, const std::wstring& from, const std::wstring& to,
                             const std::wstring& subject, const std::wstring& body, bool copyToSender,
                             const Fields& extraFields, void* emailCookie, const std::string& unused);
    // The service's answers to a record's Publish/PStart and FStart (from
    // the token answer's handling).
    void publishAnswered(ZVTorrentStatus* record, ZVResult result);
    void forwardAnswered(ZVTorrentStatus* record, ZVResult result);
    // The packaging thread's progress (true: the facade's own record) and
    // the upload's, whose end is reported once.
    bool packagingPercent(ZVCoreMsg* msg);
    void uploadPercent(uint32_t torrent, uint32_t perMille);
    // PComplete of a package sent from here; its answer settles it.
    void reportUploadCompletion(ZVTorrentStatus* record);

private:
    ZVResult close(ZVTorrentStatus* record);
    void publish(ZVTorrentStatus* record, const std::string& httpUrl);

    ZVCi& m_ci;
};
