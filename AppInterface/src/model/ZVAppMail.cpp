// The e-mail notice of a sent package: the package is marked with the
// sender's identity, and the service mails it to the recipients on the
// sender's behalf. The outcome comes back as a mail or publish result event
// keyed by the record's mail cookie.

#include "ZVApp.h"

#include "ZVAppCi.h"
#include "ZVLog.h"

namespace {

const ZVResult kMailFailure = static_cast<ZVResult>(-10200);

// The sender's display name as it may appear in a header: line breaks
// would start a header of their own, so they go.
std::wstring mailHeaderSafeName(const std::wstring& name)
{
    std::wstring out;
    for (wchar_t c : name)
        if (c != L'\r' && c != L'\n')
            out += c;
    return out;
}

// Inside the quoted display name a quote or backslash is escaped.
std::wstring mailQuotedName(const std::wstring& name)
{
    std::wstring out = L"\"";
    for (wchar_t c : name) {
        if (c == L'"' || c == L'\\')
            out += L'\\';
        out += c;
    }
    return out + L"\"";
}

void mailSetAttribute(ZVAppCi* facade, uint32_t torNo, const char* name, const std::string& text)
{
    facade->setTorrentAttribute(torNo, name, text.c_str(), static_cast<int>(text.size() + 1));
}

} // namespace

std::wstring ZVApp::MailFromText() const
{
    const std::wstring name = mailHeaderSafeName(m_senderName);
    const std::wstring address = ZVLatin1ToWide(m_senderAddress.data(), m_senderAddress.size());
    if (!name.empty() && !address.empty())
        return mailQuotedName(name) + L" <" + address + L">";
    return address;
}

void ZVApp::SendEmail(ZVTransferState* record, bool newPackage, bool forward)
{
    const uint32_t torNo = record->m_torrentNumber;
    ZVLOG_OBJ_INFO(this, "App: DoSendEmail (tID=%d)", static_cast<int>(torNo));
    if (record->m_fromPlugin) {
        ZVLOG_OBJ_ERROR(this, "App: DoSendEmail : trying to send a transfer from a plugin");
        return;
    }
    const std::wstring safeName = mailHeaderSafeName(m_senderName);
    const std::string identity = safeName.empty() ? m_senderAddress : ZVWideToUtf8(safeName);
    if (newPackage) {
        mailSetAttribute(m_facade, torNo, "forwarder", identity);
        mailSetAttribute(m_facade, torNo, "packager", identity);
        if (!m_guest)
            mailSetAttribute(m_facade, torNo, "premium", "P");
    } else if (forward) {
        mailSetAttribute(m_facade, torNo, "forwarder", identity);
    }

    const std::wstring from = MailFromText();
    const std::wstring recipients = RemoveNonEmails(record->m_counterpart);
    // Nothing to send. A new or forwarded record has no owner yet: it is
    // entered as failed and the host is told, so that it neither leaks nor
    // vanishes.
    if (record->m_counterpart.empty() || (from.empty() && !recipients.empty())) {
        if (newPackage || forward) {
            record->m_state = ZVTransferState::ZV_FAILED;
            record->m_errorCode = kMailFailure;
            AddTransfer(record, true, true, true);
            OnEmailFail(record);
            OnUpdateViews(0, ZV_VIEW_ALL);
        }
        return;
    }

    const std::wstring subject = record->m_subject.empty() ? record->m_packageName : record->m_subject;
    const std::wstring attachment = record->m_packageName + L".zelvo";
    const bool copyToSender = CCSelfOnEmails();
    ZVAppCi::MailFields fields;
    fields["forwarder"] = identity;
    void* cookie = MailCookie(torNo, record->m_transferId);

    if (newPackage) {
        if (recipients.empty())
            m_facade->uploadZelvoFile(torNo, cookie);
        else
            m_facade->uploadZelvoFileAndEmail(torNo, from, recipients, subject, record->m_message, attachment,
                                              copyToSender, record->m_forwarded, fields, cookie);
        AddTransfer(record, true, true, true);
        OnUpdateViews(0, ZV_VIEW_ALL);
        return;
    }
    if (recipients.empty())
        m_facade->forwardAndEmailTorrent(torNo, from, std::wstring(), std::wstring(), std::wstring(), copyToSender,
                                         fields, cookie);
    else
        m_facade->forwardAndEmailTorrent(torNo, from, recipients, subject, record->m_message, copyToSender, fields,
                                         cookie);
    if (forward) {
        AddTransfer(record, true, true, true);
        OnUpdateViews(0, ZV_VIEW_ALL);
    }
}
