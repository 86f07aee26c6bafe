// The facade's send calls: each goes to the sending road (ZVCiSending).

#include "ZVCi.h"
#include "ZVCiSending.h"

namespace fs = boost::filesystem;

// Hands each send call to m_sending with its arguments unchanged, so the running checks and the
// record lookups happen there. A caller composes a record first and receives its number, adds
// further files under that number, and ends with one of the two upload calls, which close the
// package. Forwarding takes the number of a record already listed and needs no composing.
ZVResult ZVCi::createZelvoFile(const std::wstring& comment, const fs::wpath& userFile, const std::wstring& packageName,
                               uint32_t* outTorrent, const std::string& transferType)
{
    return m_sending->compose(comment, userFile, packageName, outTorrent, transferType);
}

ZVResult ZVCi::addToZelvoFile(const fs::wpath& source, const fs::wpath& relName, uint32_t torrent)
{
    return m_sending->addFile(source, relName, torrent);
}

ZVResult ZVCi::uploadZelvoFile(uint32_t torrent, void* emailCookie) { return m_sending->upload(torrent, emailCookie); }

ZVResult ZVCi::uploadZelvoFileAndEmail(uint32_t torrent, const std::wstring& from, const std::wstring& to,
                                       const std::wstring& subject, const std::wstring& body,
                                       const fs::wpath& packageFile, const fs::wpath& packageName, bool copyToSender,
                                       bool unused, const std::map<std::string, boost::shared_ptr<ZVBuf> >& extraFields,
                                       void* emailCookie)
{
    // The flag named unused still travels on: uploadAndEmail gives it to the ZVEmailTransaction it
    // builds.
    return m_sending->uploadAndEmail(torrent, from, to, subject, body, packageFile, packageName, copyToSender, unused,
                                     extraFields, emailCookie);
}

ZVResult ZVCi::forwardAndEmailTorrent(uint32_t torrent, const std::wstring& from, const std::wstring& to,
                                      const std::wstring& subject, const std::wstring& body, bool copyToSender,
                                      const std::map<std::string, boost::shared_ptr<ZVBuf> >& extraFields,
                                      void* emailCookie, const std::string& unused)
{
    // The last string goes no further than this call, as forwardAndEmail leaves that parameter
    // unnamed.
    return m_sending->forwardAndEmail(torrent, from, to, subject, body, copyToSender, extraFields, emailCookie, unused);
}
