// The whole send on real time: the client's engine, facade and model signed
// in to the tests' service on 127.0.0.1, the main window with its lists and
// the composer's Qt window. A folder is composed, the service's captcha
// page (a form whose post is redirected to the success address) is solved
// in the sheet, the package is built, published with its e-mail and seeded;
// the sent row shows it packaging and then uploading, and the service sees
// the Publish with the package and the recipients.

#include <sys/stat.h>

#include <fstream>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QWebEngineView>

#include "App/AppFixture.h"
#include "AppDelegate.h"
#include "Application.h"
#include "CaptchaWndController.h"
#include "ZVServiceTestSupport.h"
#include "DesktopComposer.h"
#include "DesktopMainWindow.h"
#include "QtCaptchaSheet.h"
#include "QtComposerWindow.h"
#include "QtPainter.h"
#include "QtRunLoop.h"
#include "QtWebView.h"
#include "Qt/QtTestHelpers.h"
#include "SenderSubviewController.h"
#include "ZVCertDb.h"
#include "ZVCi.h"
#include "ZVCiDesktopEngine.h"
#include "ZVProtocol.h"
#include "ZVServiceAddresses.h"

namespace ZV_UNIT_ID {

using zvtest::spinUntil;

const char* const kComposerSendNS = "http://127.0.0.1/services/0.8.0";

// The client's composer, looking at the sent list the moment the send has
// handed the package over (before any event of its packaging arrived).
class SampledComposer : public DesktopComposer {
public:
    std::function<void()> handedOver;
    void closeAfterSend() override
    {
        if (handedOver)
            handedOver();
        DesktopComposer::closeAfterSend();
    }
};

class ComposerSend : public zvtest::AppFixture {
protected:
    ComposerSend() : images(""), application(images) {}
    void SetUp() override
    {
        AppFixture::SetUp();
        plat::services().runLoop = &qtLoop;
        ui::setApplication(&application);
        shellContext().resourcesFolder = ZV_SOURCE_DIR "/Desktop/resources";
    }
    void TearDown() override
    {
        composer.reset();
        mainWindow.reset();
        if (delegate && delegate->bridge() && delegate->bridge()->zvApp())
            delegate->applicationWillTerminate();
        delegate.reset();
        bridge.reset();
        engineOnRealTime.reset();
        g_certFileName = savedCert;
        ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
        QCoreApplication::processEvents();
        ui::setApplication(nullptr);
        AppFixture::TearDown();
    }
    void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    std::vector<ZVTransferState*> sent()
    {
        ZVDesktopApp* a = delegate && delegate->bridge() ? delegate->bridge()->zvApp() : nullptr;
        return a ? *a->GetTransfers(ZVTransferState::ZV_SENT) : std::vector<ZVTransferState*>();
    }
    std::string item(const std::string& name, const std::string& address)
    {
        return "<item xmlns=''><name>" + name + "</name><address>" + address + "</address></item>";
    }

    plat::QtRunLoop qtLoop;
    // The engine outlives the client's objects over it, however the test ends.
    std::unique_ptr<ZVCiDesktopEngine> engineOnRealTime;
    ui::QtImageLoader images;
    ui::FakeApplication application;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<DesktopMainWindow> mainWindow;
    std::unique_ptr<SampledComposer> composer;
    std::string savedCert = g_certFileName;
};

TEST_F(ComposerSend, AComposedFolderPassesTheCaptchaIsPublishedWithItsMailAndUploads)
{
    zvservicetest::TestService service;
    ASSERT_TRUE(service.up());
    ZVProtocol::setServiceNamespace(kComposerSendNS);
    const std::string url = service.https("/services/");
    ASSERT_TRUE(service.script(
        "/services/FindServices",
        "\"result\": \"FindServicesResult\", \"inner\": \"<Services xmlns='" + std::string(kComposerSendNS) + "'>" +
            item("SessionStart", url + "SessionStart") + item("SessionEnd", url + "SessionEnd") +
            item("Publish", url + "Publish") + item("Captcha", service.http("/Captcha")) + "</Services>\""));
    ASSERT_TRUE(service.script("/services/SessionStart",
                               "\"result\": \"SessionStartResult\", \"inner\": \"<sessionId>s1</sessionId>"
                               "<userProfile><emails><item xmlns=''>ann@example.test</item></emails>"
                               "<fullName>Ann</fullName><userName>ann</userName></userProfile>\", "
                               "\"session\": \"h1\""));
    // The captcha page: a form whose post the service answers with the way
    // to its success address.
    ASSERT_TRUE(service.script(
        "/Captcha", "\"body\": \"<html xmlns='http://www.w3.org/1999/xhtml'><body><form id='captchaForm' "
                    "method='post' action='/CaptchaCheck'><input name='code' value='ABC123'/></form></body></html>\""));
    ASSERT_TRUE(service.script("/CaptchaCheck", "\"status\": 302, \"headers\": [[\"Location\", \"" +
                                                    service.http("/Captcha?action=success") + "\"]]"));
    // The publish taken: the sender seeds with the token it was given.
    ASSERT_TRUE(service.script("/services/Publish",
                               "\"result\": \"PublishResult\", \"inner\": \"<torrentId>{torrentId}</torrentId>"
                               "<tracker>http://127.0.0.1:9/announce</tracker><token>tok</token>\""));
    defaults->setValue("kUseSSLPort", plat::SettingValue::flag(false));
    defaults->setValue("kDefaultPort", plat::SettingValue::integer(zvtest::freePort(100)));
    defaults->setValue("kEmailName", plat::SettingValue::text("Ann"));
    defaults->setValue("kEmailAddress", plat::SettingValue::text("ann@example.test"));
    shellContext().localServerPort = zvtest::freePort();
    // The main window's banner, once signed in, asks the tests' service too.
    shellContext().bannerServerAddress = service.http("");
    ZVCiDesktopEngine::Options o;
    o.bindAddress = "127.0.0.1";
    engineOnRealTime.reset(new ZVCiDesktopEngine(o));
    ZVCiDesktopEngine& real = *engineOnRealTime;

    ASSERT_TRUE(AppDelegate::initialize({}));
    delegate.reset(new AppDelegate(real, [] {}));
    delegate->applicationWillFinishLaunching();
    libZelvoController& b = *delegate->bridge();
    b.setWindows(&windows);
    mainWindow.reset(new DesktopMainWindow(&images));
    mainWindow->install(b);
    composer.reset(new SampledComposer());
    composer->install(*mainWindow->windowBridge());
    real.facade()->getServiceAddresses().setAddressOf("FindServices", url + "FindServices", kComposerSendNS);
    savedCert = g_certFileName;
    g_certFileName = service.pki.cert("ca");
    ASSERT_TRUE(spinUntil([&] { return libZelvoController::isLoggedIn(); }, 20000));
    b.checkNet();
    ASSERT_TRUE(spinUntil([&] { return libZelvoController::isNetReachable(); }));
    ASSERT_FALSE(b.zvApp()->IsNodeVerified());

    // A folder of two files, composed in the window.
    const std::string folder = root + "/files/Trip";
    ASSERT_EQ(0, zvtest::runCommand("mkdir -p '" + folder + "'").exitCode);
    write(folder + "/day1.txt", std::string(3 << 20, 'a'));
    write(folder + "/day2.txt", std::string(2 << 20, 'b'));
    composer->showComposerWithFiles({folder});
    ui::QtComposerWindow& w = *composer->qtWindow();
    ASSERT_TRUE(spinUntil([&] { return w.nameField()->text() == QStringLiteral("Trip"); }));
    QTest::keyClicks(w.emailAddressesField(), QStringLiteral("bob@example.test,,carol@example.test"));
    QTest::keyClicks(w.subjectField(), QStringLiteral("Pictures"));
    QTest::keyClicks(w.messageField(), QStringLiteral("From the trip."));

    // Send: the unverified computer gets the captcha sheet first.
    QTest::mouseClick(w.sendAndClear().button(0), Qt::LeftButton);
    ui::QtCaptchaSheet* sheet = composer->captchaSheet();
    ASSERT_NE(nullptr, sheet);
    ASSERT_TRUE(spinUntil([&] { return sheet->dialog()->isVisible(); }));
    QWebEngineView* page = sheet->web().widget();
    std::string why;
    ASSERT_NE(nullptr, page) << "the captcha sheet has no web view: " << (ui::QtWebView::engineAvailable(&why), why);
    ASSERT_TRUE(spinUntil([&] { return page->url().toString().contains("nodeId="); }, 30000));
    EXPECT_TRUE(page->url().toString().startsWith(QString::fromStdString(service.http("/Captcha?nodeId="))));
    // The form is there once the page has loaded; OK submits it.
    bool formThere = false;
    ASSERT_TRUE(spinUntil(
        [&] {
            page->page()->runJavaScript(QStringLiteral("!!document.forms['captchaForm']"),
                                        [&](const QVariant& v) { formThere = v.toBool(); });
            return formThere;
        },
        30000));
    EXPECT_TRUE(sent().empty());
    // The sent row's texts as the list shows them, from the click on.
    std::vector<std::string> rowTexts;
    auto sample = [&] {
        if (mainWindow->sent().subviewControllers().empty())
            return;
        const std::string t = mainWindow->sent().subviewControllers()[0]->fields().transferPercentage.text;
        if (rowTexts.empty() || rowTexts.back() != t)
            rowTexts.push_back(t);
    };
    composer->handedOver = sample;
    QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !sent().empty(); }, 30000));
    // No check on the way stopped it.
    for (const auto& a : alerts.shown)
        ADD_FAILURE() << "alert: " << a.alert.messageText << " | " << a.alert.informativeText;
    EXPECT_FALSE(sheet->dialog()->isVisible());
    EXPECT_TRUE(b.zvApp()->IsNodeVerified());
    ASSERT_EQ(1u, service.received("/CaptchaCheck").size());
    EXPECT_NE(std::string::npos,
              zvservicetest::field(service.received("/CaptchaCheck").at(0), "body").find("code=ABC123"));

    // The composer closed, the sent list in front.
    EXPECT_EQ(1, mainWindow->controller().mainTabView()->selectedTab());
    ASSERT_TRUE(spinUntil([&] {
        sample();
        return composer->qtWindow() == nullptr;
    }));
    ZVTransferState* r = sent().front();
    EXPECT_EQ(L"bob@example.test, carol@example.test", r->m_counterpart);
    ASSERT_EQ(1u, mainWindow->sent().subviewControllers().size());

    // Published with the e-mail and the package; then the row uploads.
    // (The facade goes on with the package as the main thread drains its
    // events: the wait runs the event loop.)
    ASSERT_TRUE(spinUntil([&] {
        sample();
        return !service.received("/services/Publish").empty();
    }, 30000));
    const std::string publish = service.received("/services/Publish").at(0);
    EXPECT_EQ("Trip", zvservicetest::field(publish, "packageName"));
    const std::string body = zvservicetest::field(publish, "body");
    const std::size_t to = body.find("<to>");
    ASSERT_NE(std::string::npos, to) << body.substr(0, 2000);
    const std::string toText = body.substr(to, body.find("</to>", to) - to);
    EXPECT_NE(std::string::npos, toText.find("bob@example.test"));
    EXPECT_NE(std::string::npos, toText.find("carol@example.test"));
    EXPECT_NE(std::string::npos, body.find("<subject>Pictures</subject>"));
    EXPECT_NE(std::string::npos, body.find("<body>From the trip.</body>"));
    // The row: packaging first, then uploading (its progress in bytes).
    TransferSubviewController* row = mainWindow->sent().subviewControllers()[0].get();
    ASSERT_TRUE(spinUntil([&] {
        sample();
        return r->m_state == ZVTransferState::ZV_ACTIVE && !rowTexts.empty() &&
               rowTexts.back().find("packaging") == std::string::npos;
    }, 30000));
    ASSERT_GE(rowTexts.size(), 2u);
    EXPECT_EQ(0u, rowTexts.front().find("packaging ")) << rowTexts.front();
    EXPECT_NE(std::string::npos, rowTexts.back().find("of 5.0MB")) << rowTexts.back();
    EXPECT_FALSE(row->fields().progress.packaging);
    EXPECT_FALSE(row->fields().transferPercentage.hidden);
}

} // namespace ZV_UNIT_ID
