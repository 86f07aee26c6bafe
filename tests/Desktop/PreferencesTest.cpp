/*
 * Checks what registerDefaults leaves behind at launch and how secrets are kept out of the plain
 * settings. Two layers matter here: store holds what was really written, while defaults answers
 * from it and falls back on the registered initial values. A new launch is played by setting the
 * clock in facts and calling registerDefaults again. Passwords go to the credential store, filed
 * under a service name and an account.
 */
#include <gtest/gtest.h>

#include "DesktopFixture.h"
#include "KeyChain.h"
#include "PreferencesWndController.h"
#include "Utilities.h"

namespace ZV_UNIT_ID {

using plat::SettingValue;

class PreferencesTest : public zvtest::DesktopFixture {};

TEST_F(PreferencesTest, FirstLaunchRegistersTheTableAndStoresNoInitialValue)
{
    // The clock has to be set before registering, because it seeds the draw of the port. The
    // fraction is dropped: the seed used below is the whole number of seconds.
    facts.since2001 = 788000000.9;
    PreferencesWndController::registerDefaults();

    // The same seed gives the same first number, so the test can repeat the draw and know the
    // port. A draw of 1234567, for example, would give 51000 + 4567 = 55567.
    srandom(788000000);
    const long r = random();
    const std::string download = home + "/Zelvo Packages";
    struct Row {
        const char* key;
        SettingValue value;
    } rows[] = {
        {"kPromptBeforeQuitWithActiveUploads", SettingValue::flag(true)},
        {"kDownloadPath", SettingValue::text(download)},
        {"kChannelPath", SettingValue::text(download + "/Channels")},
        {"kEmailAddress", SettingValue::text("")},
        {"kEmailName", SettingValue::text("")},
        {"kZelvoName", SettingValue::text("")},
        {"kUploadBandwidth", SettingValue::integer(40)},
        {"kCCMe", SettingValue::flag(true)},
        {"kLimitUploadSpeed", SettingValue::flag(false)},
        {"kDefaultPort", SettingValue::integer(51000 + r % 10000)},
        {"kUseSSLPort", SettingValue::flag(true)},
        {"kUseMenuBar", SettingValue::flag(true)},
        {"kAutoDownload", SettingValue::flag(true)},
        {"kCacheSize", SettingValue::integer(1000)},
        {"kLogInfo", SettingValue::integer(1)},
        {"kLogWarn", SettingValue::integer(1)},
        {"kLogDebug", SettingValue::integer(0)},
        {"kLogError", SettingValue::integer(1)},
        {"kLogFlush", SettingValue::integer(0)},
    };
    // The draw is passed in as an argument, so the list can be compared row by row without
    // touching the generator.
    const auto registered = PreferencesWndController::initialValues(r, home);
    ASSERT_EQ(sizeof rows / sizeof rows[0], registered.size());
    for (std::size_t i = 0; i < registered.size(); ++i) {
        SCOPED_TRACE(rows[i].key);
        EXPECT_EQ(rows[i].key, registered[i].first);   // and in the table's order
        // Read through defaults although nothing was stored, which shows the fallback on the
        // initial value at work.
        EXPECT_EQ(rows[i].value, defaults->value(rows[i].key));
    }
    const long long port = defaults->integerForKey("kDefaultPort");
    // The remainder of a division by 10000 lies between 0 and 9999, which gives these limits.
    EXPECT_GE(port, 51000);
    EXPECT_LE(port, 60999);

    // Stored: the version and the build, none of the initial values (the
    // channel folder reads as its initial value, so it is not stored either).
    EXPECT_EQ((std::vector<std::string>{"kVersion", "kZelvoBuild"}), store.keys());
    EXPECT_EQ("MG 36944", defaults->stringForKey("kZelvoBuild"));
    EXPECT_EQ("2.5.1.4", defaults->stringForKey("kVersion"));
    // Registering also has to write the store out, not just change it in memory.
    EXPECT_GE(store.syncCount(), 1);
    EXPECT_TRUE(exists(download));
    EXPECT_TRUE(exists(download + "/Channels"));

    // Keys without an initial value read as none, 0 and off.
    EXPECT_TRUE(defaults->value("kUseProxy").isNone());
    // The typed readers turn a missing value into 0 or false, so callers need no check of their
    // own.
    EXPECT_EQ(0, defaults->integerForKey("kUseProxy"));
    EXPECT_FALSE(defaults->boolForKey("kProxyAuthReq"));
}

TEST_F(PreferencesTest, EachLaunchDrawsItsPortUntilOneIsStoredAndRevertKeepsTheAccount)
{
    facts.since2001 = 788000000;
    PreferencesWndController::registerDefaults();
    const long long first = defaults->integerForKey("kDefaultPort");
    // One second later means another seed and so another port, as long as none is stored.
    facts.since2001 = 788000001;
    PreferencesWndController::registerDefaults();
    const long long second = defaults->integerForKey("kDefaultPort");
    EXPECT_NE(first, second);

    defaults->setValue("kDefaultPort", SettingValue::text("52000"));   // an INI file gives texts back
    defaults->setValue("kZelvoName", SettingValue::text("alice"));
    defaults->setValue("kEmailName", SettingValue::text("Alice"));
    defaults->setValue("kUploadBandwidth", SettingValue::integer(7));
    EXPECT_EQ(52000, defaults->integerForKey("kDefaultPort"));

    // The keys in the list keep their stored values, the others lose theirs. The port thus falls
    // back to the draw of the latest registration, which is second and not first.
    defaults->revertToInitialValues({"kZelvoName", "kEmailAddress", "kEmailName"});
    EXPECT_EQ(second, defaults->integerForKey("kDefaultPort"));
    EXPECT_EQ(40, defaults->integerForKey("kUploadBandwidth"));
    EXPECT_EQ("alice", defaults->stringForKey("kZelvoName"));
    EXPECT_EQ("Alice", defaults->stringForKey("kEmailName"));

    // Writing none returns a key to its initial value; a non-numeric port reads as 0.
    defaults->setValue("kZelvoName", SettingValue());
    EXPECT_EQ("", defaults->stringForKey("kZelvoName"));
    EXPECT_FALSE(defaults->hasStoredValue("kZelvoName"));
    defaults->setValue("kDefaultPort", SettingValue::text("port"));
    EXPECT_EQ(0, defaults->integerForKey("kDefaultPort"));
}

TEST_F(PreferencesTest, AccountNamesHoldingAmTildeBecomeTheGuest)
{
    // The three characters am~ must stand together, at any place in the name. A blank between
    // them, as in "am ~", or a missing tilde leaves the name alone.
    const struct {
        const char* stored;
        bool becomesGuest;
    } cases[] = {
        {"am~x", true}, {"bob", false}, {"tam~my", true}, {"am", false}, {"xam~", true}, {"am ~", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // The credential left by an earlier row is removed first; otherwise the check that no
        // guest password exists would fail for the names that are kept.
        credentials.remove("kZelvoClient", "pebblyhut");
        defaults->setValue("kZelvoName", SettingValue::text(c.stored));
        PreferencesWndController::registerDefaults();
        std::string pw;
        if (c.becomesGuest) {
            EXPECT_EQ("pebblyhut", defaults->stringForKey("kZelvoName"));
            // Changing the name is not enough: the guest's password, which equals its name, has to
            // be in the credential store as well.
            ASSERT_TRUE(KeyChain::getPasswordFromKeychainForService("kZelvoClient", "pebblyhut", pw));
            EXPECT_EQ("pebblyhut", pw);
        } else {
            EXPECT_EQ(c.stored, defaults->stringForKey("kZelvoName"));
            EXPECT_FALSE(KeyChain::getPasswordFromKeychainForService("kZelvoClient", "pebblyhut", pw));
        }
    }
}

TEST_F(PreferencesTest, ProxyPasswordLeftInThePlainStoreMovesToTheCredentialStore)
{
    // Written straight into the store, because defaults would refuse the password, as shown
    // further down.
    store.set("kProxyUsername", SettingValue::text("proxyuser"));
    store.set("kProxyPwd", SettingValue::text("s3cret"));   // written by an earlier version
    PreferencesWndController::registerDefaults();
    // The move has two halves: the plain copy must be gone, and the password must be found under
    // the user name stored beside it.
    EXPECT_TRUE(store.get("kProxyPwd").isNone());
    std::string pw;
    ASSERT_TRUE(credentials.get("kProxyPwd", "proxyuser", pw));
    EXPECT_EQ("s3cret", pw);

    // The defaults refuse secrets, so none reaches the plain store again.
    EXPECT_FALSE(defaults->setValue("kProxyPwd", SettingValue::text("again")));
    EXPECT_TRUE(store.get("kProxyPwd").isNone());

    // The password follows the user name; an empty one removes it.
    PreferencesWndController::setProxyUsername("other");
    // Nothing may stay behind under the old user name; proxyPassword then finds the password under
    // the new one.
    EXPECT_FALSE(credentials.get("kProxyPwd", "proxyuser", pw));
    ASSERT_TRUE(PreferencesWndController::proxyPassword(pw));
    EXPECT_EQ("s3cret", pw);
    // An empty password deletes the entry instead of storing an empty one, so the next lookup
    // fails.
    PreferencesWndController::storeProxyPassword("other", "");
    EXPECT_FALSE(PreferencesWndController::proxyPassword(pw));
}

TEST_F(PreferencesTest, CheckDefaultSaveDirLeavesAnExistingDownloadFolderAlone)
{
    const std::string download = home + "/Downloads here";
    // The folder gets the mode 0700 and a file inside, so replacing it or changing its rights
    // would show in the checks below.
    ASSERT_EQ(0, mkdir(download.c_str(), 0700));
    zvtest::writeWholeFile(download + "/keep.txt", "x");
    defaults->setValue("kDownloadPath", SettingValue::text(download));
    Utilities::checkDefaultSaveDir();
    EXPECT_EQ("x", zvtest::readWholeFile(download + "/keep.txt"));
    // The channel folder follows the chosen download folder, and it is created inside it when it
    // is not there yet.
    EXPECT_EQ(download + "/Channels", defaults->stringForKey("kChannelPath"));
    EXPECT_TRUE(exists(download + "/Channels"));
    struct stat st;
    ASSERT_EQ(0, stat(download.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

} // namespace ZV_UNIT_ID
