/*
 * Drives the preferences controller and its four panes without a real window. A test clicks the
 * toolbar or calls act on a fake pane, then looks at what the fake shows and at what reached the
 * settings, the credential store, the recording host or the alerts. The defaults have to be
 * registered, and the factory and host set, before the window is first opened; the fixture does
 * this. Resetting the controller and opening again gives freshly loaded panes, which is how the
 * tests check what is read back from storage.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "CountryTable.h"
#include "DesktopFixture.h"
#include "FakeAlertPresenter.h"
#include "FakePreferencesWindow.h"
#include "GeneralPreferences.h"
#include "NotificationCenter.h"
#include "PreferencesHost.h"
#include "PreferencesWndController.h"
#include "RssPreferences.h"
#include "StoragePreferences.h"
#include "TransfersPreferences.h"

namespace ZV_UNIT_ID {

using plat::SettingValue;

// Stands in for the application behind the window. Commands are written to log as short texts, so
// a test can compare their order and arguments at once. The questions are answered from guest and
// cacheKiB, which the test sets; clearing the cache is logged but leaves cacheKiB as it was.
class RecordingPrefsHost : public PreferencesHost {
public:
    std::vector<std::string> log;
    bool guest = false;
    long long cacheKiB = 0;
    bool isGuest() override { return guest; }
    void throttleUpload(long long kib) override { log.push_back("throttle " + std::to_string(kib)); }
    long long managedCacheKBytes() override { return cacheKiB; }
    void clearManagedCache() override { log.push_back("clearCache"); }
    void clearHistory(History h) override
    {
        log.push_back(h == Received ? "clear received" : h == Sent ? "clear sent" : "clear channels");
    }
    void showAddChannelWindow() override { log.push_back("addChannel"); }
};

class PreferencesWindowTest : public zvtest::DesktopFixture {
protected:
    void SetUp() override
    {
        // The base comes first, because the lines after it work on the context and the defaults of
        // the fixture.
        DesktopFixture::SetUp();
        shellContext().alerts = &alerts;
        PreferencesWndController::registerDefaults();
        PreferencesWndController::setFactory(&factory);
        PreferencesWndController::setHost(&host);
    }
    void TearDown() override
    {
        // The controller goes while the factory and host are still set. The two pointers are
        // cleared next, since they are set on the class and would otherwise outlive the members
        // they point to.
        controller.reset();
        PreferencesWndController::setFactory(nullptr);
        PreferencesWndController::setHost(nullptr);
        DesktopFixture::TearDown();
    }
    // Goes through the same entry point for a first and a repeated opening: showWindow fills the
    // controller when it is empty and otherwise shows the window already there. The result is
    // valid until the test resets the controller.
    PreferencesWndController& open()
    {
        PreferencesWndController::showWindow(controller, false);
        return *controller;
    }
    std::string autostartFile() const { return home + "/.config/autostart/zelvo.desktop"; }
    ZVCiFeedRecord feed(const std::string& url, const std::wstring& title, bool subscribed, int keep, bool autoDl,
                        unsigned interval)
    {
        ZVCiFeedRecord f;
        f.url = url;
        f.title = title;
        f.subscribed = subscribed;
        f.keep = keep;
        f.autoDownload = autoDl;
        f.updateInterval = interval;
        return f;
    }

    ui::FakeAlertPresenter alerts;
    ui::FakePreferencesFactory factory;
    RecordingPrefsHost host;
    // Empty until open() is called. As the last member it is destroyed before the fakes it works
    // with.
    std::unique_ptr<PreferencesWndController> controller;
};

// The window opens on General; each pane loads once, keeps the window's top
// edge where it was, and sets the minimum to its size plus 22.
TEST_F(PreferencesWindowTest, PanesLoadOnceAndResizeFromTheTop)
{
    open();
    ui::FakePreferencesWindow& w = *factory.window;
    EXPECT_TRUE(w.visible);
    EXPECT_EQ("General", w.title);
    EXPECT_EQ("general", w.selected);
    // The order is given in ids, not labels: the pane with the id rss is labelled Channels.
    EXPECT_EQ((std::vector<std::string>{"general", "transfers", "storage", "rss"}), w.bar.order);
    EXPECT_EQ("Channels", w.bar.items["rss"].label);
    EXPECT_EQ("ToolbarStoragePrefs", w.bar.items["storage"].image);
    EXPECT_EQ(factory.general, w.content);

    // Starts from General and ends there, so the last step returns to a pane that is already
    // loaded. For transfers the window becomes its chrome plus 240 high, with a minimum of 262.
    struct Step {
        const char* id;
        const char* title;
        double paneHeight;
    } steps[] = {{"transfers", "Transfers", 240}, {"storage", "Storage", 280}, {"rss", "Channels", 360},
                 {"general", "General", 320}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.id);
        // A copy taken before the click, since w.rect itself changes with the resize.
        const ui::Rect before = w.rect;
        w.bar.click(s.id);
        EXPECT_EQ(s.title, w.title);
        EXPECT_EQ(s.id, w.selected);
        EXPECT_EQ(before.y, w.rect.y);
        EXPECT_EQ(w.chrome + s.paneHeight, w.rect.height);
        EXPECT_EQ(s.paneHeight + 22, w.minHeight);
        // The old pane never shows in the resized window.
        ASSERT_GE(w.contents.size(), 2u);
        // contents holds what was put into the window, in order, so the entry before the last one
        // is what the window held just before the new pane came in.
        EXPECT_EQ(nullptr, w.contents[w.contents.size() - 2]);
    }
    // Coming back to a pane must find the same object; a pane loaded twice would replace the
    // pointer in the factory.
    ui::FakeTransfersPaneView* transfers = factory.transfers;
    w.bar.click("transfers");
    EXPECT_EQ(transfers, factory.transfers);
    const std::size_t sets = w.contents.size();
    // A click on the pane already shown does nothing at all: not even the same content is set
    // again.
    w.bar.click("transfers");
    EXPECT_EQ(sets, w.contents.size());

    // Closed and shown again: centred, not rebuilt.
    w.close();
    PreferencesWndController::showWindow(controller, false);
    EXPECT_EQ(&w, factory.window);
    EXPECT_TRUE(w.visible);
    // The first opening counted one, the second another.
    EXPECT_EQ(2, w.centred);
}

TEST_F(PreferencesWindowTest, UsedCacheText)
{
    // KiB are divided by 1024 and cut off, so 1536 gives 1 MB and 1023 gives 0. The percentage
    // relates to the limit: 500 MB of 1000 is 50%, and 200 MB of 100 is shown as 200%, not capped.
    // A limit of 0 shows zero for both, whatever is in use.
    struct Case {
        long long limitMB, usedKiB;
        const char* text;
    } cases[] = {
        {1000, 1536, "1 MB (0%)"}, {1000, 512000, "500 MB (50%)"}, {0, 512000, "0 MB (0%)"},
        {1000, 0, "0 MB (0%)"},    {100, 1023, "0 MB (0%)"},       {100, 204800, "200 MB (200%)"},
    };
    open();
    factory.window->bar.click("storage");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        defaults->setValue("kCacheSize", SettingValue::integer(c.limitMB));
        host.cacheKiB = c.usedKiB;
        // The text is not bound to the setting or to the host, so it is recomputed on request
        // after both have changed.
        controller->updateCacheUsed();
        EXPECT_EQ(c.text, factory.storage->used);
    }
    factory.storage->act(ui::StoragePaneView::ClearCache);
    // The host still answers 204800 KiB at this point, so the zero does not come from asking it
    // again.
    EXPECT_EQ("0 MB (0%)", factory.storage->used);
    factory.storage->act(ui::StoragePaneView::ClearSent);
    EXPECT_EQ((std::vector<std::string>{"clearCache", "clear sent"}), host.log);
}

// Cancel writes back what the sheet showed when it opened: the port stays
// the one shown (now stored, so later launches keep it), a proxy host typed
// in is gone again, and so is a password typed for a new user.
TEST_F(PreferencesWindowTest, CancelRestoresThePortAndRemovesWhatWasTyped)
{
    const std::int64_t shownPort = defaults->integerForKey("kDefaultPort");
    // The starting point matters: the port shown is an initial value, and after Cancel the same
    // number is expected as a stored one.
    ASSERT_FALSE(defaults->hasStoredValue("kDefaultPort"));
    open();
    factory.window->bar.click("transfers");
    ui::FakeTransfersPaneView& t = *factory.transfers;
    t.act(ui::TransfersPaneView::ShowAdvanced);
    ASSERT_TRUE(t.sheetOpen);
    // bound holds the values the pane displays, read here before anything is typed.
    EXPECT_EQ(SettingValue::integer(shownPort), t.bound.get("kDefaultPort"));
    // An edit in the sheet reaches the settings at once, as the checks before Cancel show. Cancel
    // therefore has to undo writes and cannot simply throw the sheet away. The number lies below
    // the range of drawn ports, so it cannot equal the one shown.
    t.userSets("kDefaultPort", SettingValue::integer(50001));
    t.userSets("kProxyHost", SettingValue::text("proxy.example.test"));
    t.userSets("kProxyUsername", SettingValue::text("ann"));
    // Choosing the item is followed by the action, as with a real pop-up; after both, kUseProxy
    // holds the item's index.
    t.selectProxyItem(2);
    t.act(ui::TransfersPaneView::ToggleProxy);
    EXPECT_EQ(50001, defaults->integerForKey("kDefaultPort"));
    EXPECT_EQ(2, defaults->integerForKey("kUseProxy"));
    t.setPassword("typed");
    t.act(ui::TransfersPaneView::CancelAdvanced);

    EXPECT_FALSE(t.sheetOpen);
    EXPECT_TRUE(defaults->hasStoredValue("kDefaultPort"));
    EXPECT_EQ(shownPort, defaults->integerForKey("kDefaultPort"));
    // These had no stored value when the sheet opened, so Cancel must remove them, not store an
    // empty text.
    EXPECT_FALSE(defaults->hasStoredValue("kProxyHost"));
    EXPECT_FALSE(defaults->hasStoredValue("kProxyUsername"));
    EXPECT_EQ(0, defaults->integerForKey("kUseProxy"));
    EXPECT_EQ(SettingValue::integer(shownPort), t.bound.get("kDefaultPort"));
    std::string pw;
    // Looked up under the typed user and under the empty name, because the name changes back
    // during Cancel and the password must not stay behind under either.
    EXPECT_FALSE(credentials.get("kProxyPwd", "ann", pw));
    EXPECT_FALSE(credentials.get("kProxyPwd", "", pw));
    // No restart is asked for here, unlike after OK.
    EXPECT_TRUE(alerts.shown.empty());
}

// OK keeps what the sheet stored, puts the password into the credential
// store under the user name, never into the settings, and asks for a restart.
TEST_F(PreferencesWindowTest, OKStoresTheProxyPasswordInTheCredentialStoreOnly)
{
    open();
    factory.window->bar.click("transfers");
    ui::FakeTransfersPaneView& t = *factory.transfers;
    t.act(ui::TransfersPaneView::ShowAdvanced);
    t.userSets("kProxyHost", SettingValue::text("proxy.example.test"));
    t.userSets("kProxyPort", SettingValue::integer(3128));
    t.userSets("kProxyUsername", SettingValue::text("ann"));
    t.setPassword("s3cret");
    t.act(ui::TransfersPaneView::OKAdvanced);

    std::string pw;
    ASSERT_TRUE(credentials.get("kProxyPwd", "ann", pw));
    EXPECT_EQ("s3cret", pw);
    EXPECT_EQ("proxy.example.test", defaults->stringForKey("kProxyHost"));
    // Walks the stored keys instead of looking at kProxyPwd alone, so a password saved under
    // another name would be found too.
    for (const std::string& k : store.keys())
        EXPECT_NE("s3cret", store.get(k).toText()) << k;
    ASSERT_EQ(1u, alerts.shown.size());

    // The next pane shows it again; a cancelled sheet then keeps it.
    controller.reset();
    open();
    factory.window->bar.click("transfers");
    EXPECT_EQ("s3cret", factory.transfers->passwordText);
    factory.transfers->act(ui::TransfersPaneView::ShowAdvanced);
    factory.transfers->setPassword("other");
    factory.transfers->act(ui::TransfersPaneView::CancelAdvanced);
    // Unlike the Cancel test above, a password existed before the sheet opened, so Cancel has to
    // leave that one in place, in the store and in the field.
    ASSERT_TRUE(credentials.get("kProxyPwd", "ann", pw));
    EXPECT_EQ("s3cret", pw);
    EXPECT_EQ("s3cret", factory.transfers->passwordText);
}

TEST_F(PreferencesWindowTest, UploadLimitToggle)
{
    open();
    factory.window->bar.click("transfers");
    ui::FakeTransfersPaneView& t = *factory.transfers;
    // 40 is the registered initial value; nothing has been stored yet.
    EXPECT_EQ(SettingValue::integer(40), t.bound.get("kUploadBandwidth"));
    t.userSets("kUploadBandwidth", SettingValue::integer(25));
    t.act(ui::TransfersPaneView::ThrottleUpload);
    t.userSets("kLimitUploadSpeed", SettingValue::flag(false));
    t.act(ui::TransfersPaneView::ToggleUpload);
    t.userSets("kLimitUploadSpeed", SettingValue::flag(true));
    t.act(ui::TransfersPaneView::ToggleUpload);
    // One entry for each action, in order. Switching the limit off sends 1048576 to the host but
    // leaves kUploadBandwidth at 25, and that is why switching it on again can return to 25.
    EXPECT_EQ((std::vector<std::string>{"throttle 25", "throttle 1048576", "throttle 25"}), host.log);
    EXPECT_EQ(25, defaults->integerForKey("kUploadBandwidth"));
    EXPECT_TRUE(defaults->boolForKey("kLimitUploadSpeed"));
}

// The 239 countries: the codes in their fixed order, each shown by its ISO
// 3166-1 name as iso-codes has it, but for the five codes the standard has
// withdrawn and the rows that have always shown a name of their own.
TEST_F(PreferencesWindowTest, CountryTableFollowsIsoCodes)
{
    // Each literal but the last ends in a blank; without it the last code of one line would run
    // into the first of the next and the count would no longer be 239.
    const char* const codes =
        "US CA UK AF AL DZ AS AD AO AI AQ AG AR AM AW AU AT AZ BH BD BB BY BE BZ BJ BM BT BO BA BW BV BR IO VG BN "
        "BG BF MM BI KH CM CV KY CF TD CL CN CX CC CO KM CD CG CK CR CI HR CU CY CZ DK DJ DM DO TP EC EG SV GQ ER "
        "EE ET FK FO FJ FI FR FX GF PF GA GE DE GH GI GR GL GD GP GU GT GG GN GW GY HT VA HN HK HU IS IN ID IR IQ "
        "IE IL IT JM JP JE JO KZ KE KI KP KR KW KG LA LV LB LS LR LY LI LT LU MO MK MG MW MY MV ML MT IM MH MQ MR "
        "MU YT MX FM MD MC MN MS MA MZ NA NR NP NL AN NC NZ NI NE NG NU NF MP NO OM PK PW PS PA PG PY PE PH PN PL "
        "PT PR QA RE RO RU RW SH KN LC PM VC WS SM ST SA SN SC SL SG SK SI SB SO ZA ES LK SD SR SJ SZ SE CH SY TW "
        "TJ TZ TH BS GM TG TK TO TT TN TR TM TC TV UG UA AE UY UZ VU VE VN VI WF EH YE YU ZM ZW";
    std::istringstream in(codes);
    std::vector<std::string> want;
    for (std::string c; in >> c;)
        want.push_back(c);
    ASSERT_EQ(239u, CountryTable::count());
    ASSERT_EQ(want.size(), CountryTable::count());

    // Prints one line per country: the code, a tab, and the common name where there is one,
    // otherwise the plain name.
    const std::string iso = zvtest::runCommand(
        "jq -r '.[\"3166-1\"][] | \"\\(.alpha_2)\\t\\(.common_name // .name)\"' "
        "/usr/share/iso-codes/json/iso_3166-1.json").out;
    std::map<std::string, std::string> isoNames;
    std::istringstream lines(iso);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t tab = line.find('\t');
        // A tab at index 2 means a two-letter code stands before it, and the name starts at index
        // 3. Other lines are passed over, so the size check below is what reports a missing tool
        // or table.
        if (tab == 2)
            isoNames[line.substr(0, 2)] = line.substr(3);
    }
    ASSERT_GT(isoNames.size(), 240u) << "jq or iso-codes missing: " << iso.substr(0, 200);

    // Expected letter for letter, including the two blanks before some of the codes.
    const std::map<std::string, std::string> own = {
        {"UK", "United Kingdom (UK)"},         {"TP", "East Timor (TP)"},
        {"FX", "France, Metropolitan (FX)"},   {"AN", "Netherlands Antilles (AN)"},
        {"YU", "Yugoslavia (YU)"},             {"DE", "Deutschland (DE)"},
        {"IT", "Italia  (IT)"},                {"HK", "Xianggang  (HK)"},
        {"KW", "Al Kuwayt (KW)"},              {"MK", "Makedonija (MK)"},
        {"VA", "The Vatican City (VA)"},       {"FK", "The Falkland Islands  (FK)"},
        {"ST", "S\xc3\xa3o Tom\xc3\xa9 and Pr\xc3\xadncipe (ST)"},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        const CountryTable::Entry& e = CountryTable::entry(i);
        SCOPED_TRACE(want[i]);
        EXPECT_EQ(want[i], e.code);
        auto o = own.find(want[i]);
        // A name of its own wins; otherwise the row must be the ISO name followed by the code in
        // brackets, as in Zimbabwe (ZW).
        if (o != own.end()) {
            EXPECT_EQ(o->second, e.name);
        } else {
            // Has to come before the lookup, because operator[] on a map adds an empty name for a
            // code it does not know.
            ASSERT_TRUE(isoNames.count(want[i]));
            EXPECT_EQ(isoNames[want[i]] + " (" + want[i] + ")", e.name);
        }
        // Every letter is one of ISO-8859-1: UTF-8 lead bytes C2 and C3 only.
        for (const char* p = e.name; *p; ++p) {
            // char may be signed, in which case bytes from 0x80 up would be negative and the
            // comparison below would never hold.
            const unsigned char b = static_cast<unsigned char>(*p);
            if (b >= 0xC0) {
                EXPECT_TRUE(b == 0xC2 || b == 0xC3) << e.name;
            }
        }
    }
    // The two functions fit together: the index found for a code is the one entry takes.
    EXPECT_EQ("R\xc3\xa9union (RE)", std::string(CountryTable::entry(CountryTable::indexOfCode("RE")).name));
    // The United Kingdom is listed as UK, so GB is unknown and gives -1.
    EXPECT_EQ(-1, CountryTable::indexOfCode("GB"));
}

// The pop-ups store a code or a year; "-- Select --" stores nothing; a
// stored value selects its item, and one outside the list selects none.
TEST_F(PreferencesWindowTest, DemographicPopUps)
{
    // Stored before the window opens, because the pane picks its items when it loads.
    defaults->setValue("kCountry", SettingValue::text("CA"));
    defaults->setValue("kAge", SettingValue::text("1980"));
    defaults->setValue("kSex", SettingValue::text("F"));
    open();
    ui::FakeGeneralPaneView& g = *factory.general;
    // The 239 countries come after the "-- Select --" item, so a country's item is its place in
    // the table plus one: CA is second in the table and has index 2.
    ASSERT_EQ(240u, g.countries.size());
    EXPECT_EQ("-- Select --", g.countries[0]);
    EXPECT_EQ("Zimbabwe (ZW)", g.countries[239]);
    EXPECT_EQ(2, g.country);
    // One item for "-- Select --" and 107 years, newest first. The index is 2008 minus the year:
    // 2007 gives 1, 1980 gives 28 and 1901 gives 107.
    ASSERT_EQ(108u, g.years.size());
    EXPECT_EQ("2007", g.years[1]);
    EXPECT_EQ("1901", g.years[107]);
    EXPECT_EQ(28, g.year);
    // The items are M at 0 and F at 1. There is no item that means no choice, so index 0 does
    // store a value here.
    EXPECT_EQ(1, g.sex);

    g.country = 0;
    g.act(ui::GeneralPaneView::Country);
    g.year = 0;
    g.act(ui::GeneralPaneView::Year);
    // Item 0 leaves the earlier values standing; it does not clear them.
    EXPECT_EQ("CA", defaults->stringForKey("kCountry"));
    EXPECT_EQ("1980", defaults->stringForKey("kAge"));
    g.country = 3;
    g.act(ui::GeneralPaneView::Country);
    g.year = 1;
    g.act(ui::GeneralPaneView::Year);
    g.sex = 0;
    g.act(ui::GeneralPaneView::Sex);
    EXPECT_EQ("UK", defaults->stringForKey("kCountry"));
    EXPECT_EQ("2007", defaults->stringForKey("kAge"));
    EXPECT_EQ("M", defaults->stringForKey("kSex"));

    // The open pane would not pick up the new values, so a fresh one is loaded. 1900 is one year
    // before the list ends and GB is not in the table.
    controller.reset();
    defaults->setValue("kAge", SettingValue::text("1900"));
    defaults->setValue("kCountry", SettingValue::text("GB"));
    open();
    // -1 is no selection, which differs from 0, the "-- Select --" item.
    EXPECT_EQ(-1, factory.general->year);
    EXPECT_EQ(-1, factory.general->country);
}

// The autostart entry appears and goes with its check box; revert brings it
// back, keeps the account and the sender identity, and gives kDefaultPort
// this launch's draw again.
TEST_F(PreferencesWindowTest, AutostartFollowsTheCheckBoxAndRevert)
{
    open();
    ui::FakeGeneralPaneView& g = *factory.general;
    EXPECT_FALSE(g.autoLaunchOn);
    // The fake separates the state of the box from the action, so both steps are needed to play a
    // click.
    g.autoLaunchOn = true;
    g.act(ui::GeneralPaneView::AutoStart);
    ASSERT_TRUE(exists(autostartFile()));
    const std::string entry = zvtest::runCommand("cat '" + autostartFile() + "'").out;
    EXPECT_NE(std::string::npos, entry.find("Type=Application")) << entry;
    // The entry made from the check box starts the program without the --hidden argument.
    EXPECT_EQ(std::string::npos, entry.find("--hidden")) << entry;
    g.autoLaunchOn = false;
    g.act(ui::GeneralPaneView::AutoStart);
    EXPECT_FALSE(exists(autostartFile()));

    // Shown on when our entry is there before the pane loads; an entry that
    // starts another copy of the program is not ours.
    GeneralPreferences::setStartOnStart(true);
    controller.reset();
    open();
    EXPECT_TRUE(factory.general->autoLaunchOn);
    // The file exists but its command names another path, so it does not count as started by us.
    // Switching off still removes it, since both use the same file name.
    zvtest::writeWholeFile(autostartFile(), "[Desktop Entry]\nType=Application\nExec=\"/opt/old/zelvo\"\n");
    EXPECT_FALSE(GeneralPreferences::startsOnStart());
    GeneralPreferences::setStartOnStart(false);
    EXPECT_FALSE(exists(autostartFile()));

    // The port drawn at this launch, which is what Revert must bring back. 50001 lies outside the
    // range of drawn ports, so the two cannot be equal by chance.
    const std::int64_t drawn = defaults->initialValue("kDefaultPort").toInteger();
    defaults->setValue("kDefaultPort", SettingValue::integer(50001));
    defaults->setValue("kZelvoName", SettingValue::text("ann"));
    defaults->setValue("kEmailAddress", SettingValue::text("ann@example.test"));
    defaults->setValue("kEmailName", SettingValue::text("Ann"));
    defaults->setValue("kUseMenuBar", SettingValue::flag(false));
    // The entry was removed just above and kUseMenuBar was switched off, so both have to change
    // back. The account name, address and sender name were stored too, and must survive.
    factory.general->act(ui::GeneralPaneView::Revert);
    EXPECT_TRUE(exists(autostartFile()));
    EXPECT_TRUE(factory.general->autoLaunchOn);
    EXPECT_EQ(drawn, defaults->integerForKey("kDefaultPort"));
    EXPECT_EQ("ann", defaults->stringForKey("kZelvoName"));
    EXPECT_EQ("ann@example.test", defaults->stringForKey("kEmailAddress"));
    EXPECT_EQ("Ann", defaults->stringForKey("kEmailName"));
    // Read from the pane and not from the settings: the view has to follow the revert while it is
    // open.
    EXPECT_EQ(SettingValue::flag(true), factory.general->bound.get("kUseMenuBar"));
}

TEST_F(PreferencesWindowTest, EditionAndGuestName)
{
    // The product name becomes the account title and the level goes with the logo; both have to be
    // set before the pane loads.
    ci.subscriptionParams["productName"] = "Zelvo Plus";
    ci.subscriptionParams["brandLevel"] = "200";
    host.guest = true;
    open();
    EXPECT_EQ("Zelvo Plus", factory.general->myAccountTitle);
    EXPECT_EQ("", factory.general->subDesc);
    EXPECT_EQ("logo_plus.png", factory.general->logo);
    EXPECT_FALSE(factory.general->subNameHidden);
    // The guest state is read from the host, so a change shows once the pane is refreshed;
    // switchToGeneral has done that by the time of the check.
    host.guest = false;
    factory.general->act(ui::GeneralPaneView::MyAccount);
    factory.general->act(ui::GeneralPaneView::Upgrade);
    controller->switchToGeneral();
    EXPECT_TRUE(factory.general->subNameHidden);
    // The fixture's shell notes the addresses in place of starting a browser, so the order of the
    // two actions can be checked.
    EXPECT_EQ((std::vector<std::string>{"url:http://www.zelvo.test/link/myaccount", "url:http://www.zelvo.test/link/premium"}),
              shell.opened);
}

// Newest channel first; its sheet shows and applies its settings; Delete
// removes exactly the selected channels; a channel added elsewhere reloads.
TEST_F(PreferencesWindowTest, ChannelsPane)
{
    // Listed oldest first, while the table shows the newest first: row 0 is record 3 and row 3 is
    // record 0. The later steps depend on this reversal.
    ci.feedRecords = {feed("http://a.test/feed", L"", true, 5, true, 7200),
                      feed("http://b.test/feed", L"B news", false, -1, false, 100000),
                      feed("http://c.test/feed", L"C", true, 0, false, 3600),
                      feed("http://d.test/feed", L"D", true, 0, false, 3600)};
    open();
    factory.window->bar.click("rss");
    ui::FakeRssPaneView& r = *factory.rss;
    const std::vector<std::vector<std::string> > rows = r.rows();
    ASSERT_EQ(4u, rows.size());
    // A keep of 0 and one of -1 both read as All. A channel without a title is shown by its
    // address, as in row 3.
    EXPECT_EQ((std::vector<std::string>{"D", "ON", "All", "Queue in received list"}), rows[0]);
    EXPECT_EQ((std::vector<std::string>{"B news", "Off", "All", "Queue in received list"}), rows[2]);
    EXPECT_EQ((std::vector<std::string>{"http://a.test/feed", "ON", "5", "Auto-download"}), rows[3]);
    // A row past the end gives an empty text and no failure.
    EXPECT_EQ("", r.source.cell(9, 0));

    r.editHandler(3);
    ASSERT_TRUE(r.sheetOpen);
    EXPECT_TRUE(r.sheet.subscribed);
    EXPECT_TRUE(r.sheet.autoDelete);
    EXPECT_EQ("5", r.sheet.fifo);
    EXPECT_EQ("http://a.test/feed", r.sheet.name);
    // 7200 seconds lies above one hour and within three, so the sheet shows index 1.
    EXPECT_EQ(1, r.sheet.frequency);
    EXPECT_FALSE(r.sheet.saveDirShown);
    r.act(ui::RssPaneView::SettingsOK);
    // The sheet knows the fixed steps only, so OK writes the 10800 of index 1 even though the user
    // changed nothing; 7200 is rounded up.
    EXPECT_EQ(10800u, ci.feedRecords[0].updateInterval);
    EXPECT_EQ(5, ci.feedRecords[0].keep);
    // Once the sheet is closed, no channel counts as being edited.
    EXPECT_EQ("", controller->rssPrefs()->editedFeed());

    r.editHandler(2);
    // 100000 seconds is beyond the longest step of a day, and such values fall back to index 0.
    EXPECT_EQ(0, r.sheet.frequency);
    r.sheet.subscribed = true;
    r.sheet.autoDelete = true;
    r.sheet.fifo = "0";
    r.sheet.frequency = 3;
    r.act(ui::RssPaneView::SettingsOK);
    EXPECT_TRUE(ci.feedRecords[1].subscribed);
    // Automatic deletion with a count of 0 is stored as -1, the form that keeps everything, and
    // not as a limit of zero items.
    EXPECT_EQ(-1, ci.feedRecords[1].keep);
    EXPECT_EQ(86400u, ci.feedRecords[1].updateInterval);

    // Cancelled: nothing changes.
    r.editHandler(0);
    // Row 0 is record 3, which was subscribed from the start and must still be so after Cancel.
    r.sheet.subscribed = false;
    r.act(ui::RssPaneView::SettingsCancel);
    EXPECT_TRUE(ci.feedRecords[3].subscribed);

    // Rows 0, 1 and 3 are D, C and the first channel, so B alone must remain. Rows and records run
    // in opposite directions and shift with each removal, so a mistake in matching them would
    // leave the wrong channel.
    r.selection = {0, 1, 3};
    // Another key is reported as not handled and removes nothing, even with rows selected.
    EXPECT_FALSE(r.keyHandler(36));
    EXPECT_EQ(4u, ci.feedRecords.size());
    EXPECT_TRUE(r.keyHandler(RSSTableView::DeleteKeyCode));
    ASSERT_EQ(1u, ci.feedRecords.size());
    EXPECT_EQ("http://b.test/feed", ci.feedRecords[0].url);

    const int reloads = r.reloads;
    // Posted on the default centre, the way a change made outside this pane announces itself.
    plat::NotificationCenter::defaultCenter().post("ZVRSSFeedsChanged");
    EXPECT_EQ(reloads + 1, r.reloads);
    r.act(ui::RssPaneView::AddUrl);
    EXPECT_EQ((std::vector<std::string>{"addChannel"}), host.log);
}

TEST_F(PreferencesWindowTest, FrequencyIndexes)
{
    // An interval belongs to the first step it does not exceed: 3600 is still 0, 3601 is already
    // 1, 43200 is 2 and 43201 is 3. Above a day the index goes back to 0.
    const std::pair<unsigned, int> cases[] = {{0, 0},      {3600, 0},  {3601, 1},  {10800, 1}, {43200, 2},
                                              {43201, 3}, {86400, 3}, {86401, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(c.second, RssPreferences::frequencyIndex(c.first)) << c.first;
    // An index outside the four steps gives the one-hour interval.
    EXPECT_EQ(3600u, RssPreferences::frequencySeconds(7));
}

} // namespace ZV_UNIT_ID
