/*
 * Follows a proxy password through two launches of the application. The first types it into the
 * preferences pane and saves; the settings file is then read as raw text to prove the password
 * isn't there; the second builds everything anew and looks at what the pane shows. Without a
 * session bus the password lasts only as long as the first credential store, so the second launch
 * expects an empty field.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "FakeAlertPresenter.h"
#include "FakePreferencesWindow.h"
#include "IniSettingsStore.h"
#include "PreferencesWndController.h"
#include "SecretCredentialStore.h"
#include "Services.h"
#include "ShellContext.h"
#include "TransfersPreferences.h"
#include "UserDefaults.h"

namespace ZV_UNIT_ID {

// Only the presence of the variable counts, not its value.
bool proxyTestNoBus() { return std::getenv("ZV_EXPECT_NO_BUS") != nullptr; }

std::string proxyTestRead(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The proxy password typed into the advanced sheet lands in the keyring
// under the proxy user, and neither it nor its key is ever in the
// settings file; the next launch's panes find it in the keyring.
TEST(ProxyPasswordTest, InTheKeyringNeverInTheSettingsFile)
{
    // An array and not a pointer to a literal, because mkdtemp() writes the final name over the
    // X's.
    char dir[] = "/tmp/zvproxypwXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string ini = std::string(dir) + "/Zelvo.conf";
    const std::string secret = "pr0xy-s3cret";
    ui::FakeAlertPresenter alerts;
    shellContext().alerts = &alerts;
    {
        plat::IniSettingsStore store(ini);
        plat::UserDefaults defaults(store);
        plat::SecretCredentialStore keyring;
        plat::services().defaults = &defaults;
        plat::services().credentials = &keyring;
        // Removes what an interrupted earlier run may have left in a real keyring.
        keyring.remove("kProxyPwd", "proxyuser");

        // The pane takes ownership; the raw pointer is kept to play the user and is valid only
        // while the pane lives.
        ui::FakeTransfersPaneView* view = new ui::FakeTransfersPaneView();
        TransfersPreferences pane(std::unique_ptr<ui::TransfersPaneView>(view), nullptr);
        pane.awakeFromNib();
        view->act(ui::TransfersPaneView::ShowAdvanced);
        view->userSets("kProxyHost", plat::SettingValue::text("proxy.example.test"));
        view->userSets("kProxyUsername", plat::SettingValue::text("proxyuser"));
        view->setPassword(secret);
        view->act(ui::TransfersPaneView::OKAdvanced);
        // Writes the settings out, so the file read below holds this launch's values.
        defaults.synchronize();

        std::string pw;
        ASSERT_TRUE(keyring.get("kProxyPwd", "proxyuser", pw));
        EXPECT_EQ(secret, pw);
        EXPECT_EQ(!proxyTestNoBus(), keyring.persistent());
    }
    const std::string file = proxyTestRead(ini);
    EXPECT_NE(std::string::npos, file.find("proxy.example.test")) << file;
    EXPECT_EQ(std::string::npos, file.find(secret)) << file;
    EXPECT_EQ(std::string::npos, file.find("kProxyPwd")) << file;

    // The next launch: a new store over the same file and a new keyring client.
    {
        plat::IniSettingsStore store(ini);
        plat::UserDefaults defaults(store);
        plat::SecretCredentialStore keyring;
        plat::services().defaults = &defaults;
        plat::services().credentials = &keyring;
        ui::FakeTransfersPaneView* view = new ui::FakeTransfersPaneView();
        TransfersPreferences pane(std::unique_ptr<ui::TransfersPaneView>(view), nullptr);
        pane.awakeFromNib();
        if (proxyTestNoBus()) {
            EXPECT_EQ("", view->passwordText);
        } else {
            EXPECT_EQ(secret, view->passwordText);
        }
        // The keyring outlasts the test, so the item has to be removed by hand.
        keyring.remove("kProxyPwd", "proxyuser");
    }
    // The global services still point at objects of the block above, which are gone by now; a
    // later test must not find them.
    plat::services() = plat::Services();
    shellContext().alerts = nullptr;
    unlink(ini.c_str());
    rmdir(dir);
}

} // namespace ZV_UNIT_ID
