// The e-mail notice of a sent package over the recording facade: the
// attributes that mark the package, the exact texts handed to the facade,
// the recipients filter, a display name that tries to smuggle a header, and
// records that cannot be mailed.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVAppTestSupport.h"

namespace ZV_UNIT_ID {

// Each test builds a MailModel, signs in, passes a hand-built record to SendEmail and compares the
// resulting call log. The fake facade and the app write into the same log, so the order between
// facade calls and the app's own view and failure callbacks is checked too. The records are raw
// pointers that the tests never delete, and the app's sent list is where they end up.
typedef ZVTransferState S;

class MailApp : public zvtest::ZVAppRecorder {
public:
    using ZVAppRecorder::ZVAppRecorder;
    void SendEmail(ZVTransferState* t, bool newPackage, bool forward) override
    {
        // The qualified call runs ZVApp's own code directly, so an override in the recorder class
        // between them is passed over.
        ZVApp::SendEmail(t, newPackage, forward);
    }
};

struct MailModel {
    MailModel() : app(fake.log) { app.SetFacade(&fake); }

    // The identity arrives with the user's profile, as after a sign-in.
    void signIn(const char* address, const char* name)
    {
        // The message is destroyed right after it is handled, so the identity that SendEmail uses
        // later cannot depend on its memory.
        ZVCoreMsg* m = ZVCoreMsg_createUserProfileResult(nullptr, ZV_OK, address, name, 1, "u");
        app.HandleCoreMessage(static_cast<ZVResult>(m->type), m);
        ZVCoreMsg_destroy(m);
        fake.log.clear();
    }
    // Always torrent 7, transfer 1, which is why the expected logs carry 7 and cookie(7, 1). Two
    // such records in one model would share a cookie, so each needs its own model.
    ZVTransferState* record(const std::wstring& to, const std::wstring& subject = L"")
    {
        ZVTransferState* t = new ZVTransferState(to, L"Holiday", L"", L"", 0, 0, 10, 100, S::ZV_SENT,
                                                 S::ZV_ACTIVE, false, 7, 1);
        t->m_packageName = L"Holiday";
        t->SetMessage(subject, L"See you");
        return t;
    }
    std::string cookie(uint32_t torNo, uint32_t id)
    {
        // The log shows the cookie pointer as a decimal number, so the expected text is built the
        // same way.
        return std::to_string(reinterpret_cast<uintptr_t>(ZVApp::MailCookie(torNo, id)));
    }

    // Must stay declared before app, whose constructor takes a reference to fake.log; app is then
    // also destroyed first.
    zvtest::ZVAppCiFake fake;
    MailApp app;
};

TEST(ZVAppMail, ANewPackageIsMarkedPublishedAndMailedWithTheExactTexts)
{
    MailModel m;
    m.signIn("ann@example.test", "Ann Example");
    ZVTransferState* t = m.record(L"bob@example.test,nobody,carol@example.test");
    m.app.SendEmail(t, true, false);
    // "nobody" is dropped and the other two recipients are joined with a comma and a space. The
    // empty subject is replaced by the package name, Holiday. Stored attribute values end in a
    // NUL, while the forwarder inside the mail call has none.
    EXPECT_EQ((std::vector<std::string>{
                  "setTorrentAttribute(7,forwarder,Ann Example\\0)",
                  "setTorrentAttribute(7,packager,Ann Example\\0)",
                  "setTorrentAttribute(7,premium,P\\0)",
                  "uploadZelvoFileAndEmail(7|\"Ann Example\" <ann@example.test>|bob@example.test, carol@example.test|"
                  "Holiday|See you|Holiday.zelvo|-|-|forwarder=Ann Example;|" +
                      m.cookie(7, 1) + ")",
                  "requestSeeds(7)", "OnUpdateViews(0,3)"}),
              m.fake.log);
    // No AddTransfer was called: SendEmail itself entered the new package, and the cookie leads
    // back to that same record.
    ASSERT_EQ(1u, m.app.GetTransfers(S::ZV_SENT)->size());
    EXPECT_EQ(t, m.app.GetTransfers(S::ZV_SENT)->front());
    EXPECT_EQ(t, m.app.TransferForMailCookie(ZVApp::MailCookie(7, 1)));
}

TEST(ZVAppMail, TheDisplayNameCannotAddAHeaderAndItsQuotesAreEscaped)
{
    struct Case {
        const char* name;
        const char* from;
        const char* identity;
    };
    // CR and LF are removed, not replaced, so "a\r\nBcc:" becomes "aBcc:" inside the quotes.
    // Escapes appear only in the sender field; the identity stays unescaped.
    const Case cases[] = {
        {"a\r\nBcc: x@evil.test", "\"aBcc: x@evil.test\" <ann@example.test>", "aBcc: x@evil.test"},
        {"Ann \"The\" Sender", "\"Ann \\\"The\\\" Sender\" <ann@example.test>", "Ann \"The\" Sender"},
        {"back\\slash", "\"back\\\\slash\" <ann@example.test>", "back\\slash"},
    };
    for (const Case& c : cases) {
        MailModel m;
        m.signIn("ann@example.test", c.name);
        m.app.SendEmail(m.record(L"bob@example.test", L"Hi"), false, true);
        // A forward sets the forwarder alone, leaving packager and premium untouched.
        EXPECT_EQ((std::vector<std::string>{std::string("setTorrentAttribute(7,forwarder,") + c.identity + "\\0)",
                                            std::string("forwardAndEmailTorrent(7|") + c.from +
                                                "|bob@example.test|Hi|See you|-|forwarder=" + c.identity + ";|" +
                                                m.cookie(7, 1) + ")",
                                            "requestSeeds(7)", "OnUpdateViews(0,3)"}),
                  m.fake.log);
    }
}

TEST(ZVAppMail, WithoutValidRecipientsTheNewPackageIsPublishedAndAForwardMailsNobody)
{
    MailModel m;
    m.signIn("ann@example.test", "Ann");
    m.app.SendEmail(m.record(L"two words"), true, false);
    // Entries 0 to 2 are the forwarder, packager and premium attributes.
    EXPECT_EQ("uploadZelvoFile(7," + m.cookie(7, 1) + ")", m.fake.log.at(3));

    MailModel f;
    f.signIn("ann@example.test", "Ann");
    ZVTransferState* t = f.record(L"no address here", L"Subject");
    f.app.AddTransfer(t, false, false);
    f.fake.log.clear();
    f.app.SendEmail(t, false, false);   // a retry: nothing marked, nothing entered
    // With no valid recipient, the subject and message are passed on empty too, although the
    // record has both.
    EXPECT_EQ((std::vector<std::string>{"forwardAndEmailTorrent(7|\"Ann\" <ann@example.test>||||-|forwarder=Ann;|" +
                                        f.cookie(7, 1) + ")"}),
              f.fake.log);
}

TEST(ZVAppMail, RecordsThatCannotBeMailedAreEnteredAsFailedOrLeftAlone)
{
    // A guest has no identity: nothing can be sent, and the new package is
    // still owned and reported.
    MailModel g;
    g.app.SetGuestWord("gw");
    g.app.Login("", "", false);
    g.signIn("g@x.test", "Guest");
    ZVTransferState* t = g.record(L"bob@example.test");
    g.app.SendEmail(t, true, false);
    // The attributes are still written, holding just the NUL, and the failure is reported before
    // the views update.
    EXPECT_EQ((std::vector<std::string>{"setTorrentAttribute(7,forwarder,\\0)", "setTorrentAttribute(7,packager,\\0)",
                                        "requestSeeds(7)", "OnEmailFail(7/1)", "OnUpdateViews(0,3)"}),
              g.fake.log);
    EXPECT_EQ(S::ZV_FAILED, t->m_state);
    EXPECT_EQ(t, g.app.GetTransfers(S::ZV_SENT)->front());

    // An empty recipients text on a new package: the same.
    MailModel e;
    e.signIn("ann@example.test", "Ann");
    ZVTransferState* u = e.record(L"");
    // Unlike "two words" above, which is published without a mail, an empty text fails the record.
    e.app.SendEmail(u, true, false);
    EXPECT_EQ(S::ZV_FAILED, u->m_state);
    EXPECT_EQ(u, e.app.GetTransfers(S::ZV_SENT)->front());

    // A plug-in's record is never mailed, not even as a retry.
    MailModel p;
    p.signIn("ann@example.test", "Ann");
    ZVTransferState* v = p.record(L"bob@example.test");
    v->m_fromPlugin = true;
    // Entered by hand because SendEmail is expected to do nothing with it; the log is cleared so
    // that only SendEmail could fill it.
    p.app.AddTransfer(v, false, false);
    p.fake.log.clear();
    p.app.SendEmail(v, false, false);
    p.app.SendEmail(v, false, true);
    EXPECT_TRUE(p.fake.log.empty());
}

} // namespace ZV_UNIT_ID
