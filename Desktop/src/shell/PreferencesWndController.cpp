#include "PreferencesWndController.h"

#include <cstdlib>

#include "KeyChain.h"
#include "Paths.h"
#include "Services.h"
#include "SettingsStore.h"
#include "ShellContext.h"
#include "SystemFacts.h"
#include "UserDefaults.h"
#include "Utilities.h"

using plat::SettingValue;

std::vector<std::pair<std::string, SettingValue> > PreferencesWndController::initialValues(long r,
                                                                                           const std::string& home)
{
    const std::string download = plat::Paths::join(home, "Zelvo Packages");
    const std::string channel = plat::Paths::join(download, "Channels");
    return {
        {"kPromptBeforeQuitWithActiveUploads", SettingValue::flag(true)},
        {"kDownloadPath", SettingValue::text(download)},
        {"kChannelPath", SettingValue::text(channel)},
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
}

void PreferencesWndController::registerDefaults()
{
    plat::UserDefaults* d = plat::services().defaults;
    if (!d)
        return;
    const ShellContext& ctx = shellContext();

    const std::string name = d->stringForKey("kZelvoName");
    if (name.find("am~") != std::string::npos) {
        d->setValue("kZelvoName", SettingValue::text(ctx.guestWord));
        KeyChain::putPasswordInKeychainForService("kZelvoClient", ctx.guestWord, ctx.guestWord);
    }

    plat::SystemFacts* facts = plat::services().facts;
    srandom(static_cast<unsigned>(static_cast<long long>(facts ? facts->secondsSince2001() : 0)));
    const long r = random();

    d->registerDefaults(initialValues(r, plat::Paths::home()));
    d->setValue("kVersion", SettingValue::text(ctx.bundleVersion));
    Utilities::checkDefaultSaveDir();
    d->setValue("kZelvoBuild", SettingValue::text(ctx.buildId));
    d->synchronize();

    const SettingValue legacy = d->store().get("kProxyPwd");
    if (!legacy.isNone()) {
        storeProxyPassword(d->stringForKey("kProxyUsername"), legacy.toText());
        d->store().remove("kProxyPwd");
        d->synchronize();
    }
}

void PreferencesWndController::storeProxyPassword(const std::string& user, const std::string& password)
{
    if (password.empty())
        KeyChain::removePasswordFromKeychainForService("kProxyPwd", user);
    else
        KeyChain::putPasswordInKeychainForService("kProxyPwd", user, password);
}

bool PreferencesWndController::proxyPassword(std::string& password)
{
    plat::UserDefaults* d = plat::services().defaults;
    const std::string user = d ? d->stringForKey("kProxyUsername") : std::string();
    return KeyChain::getPasswordFromKeychainForService("kProxyPwd", user, password);
}

void PreferencesWndController::setProxyUsername(const std::string& user)
{
    plat::UserDefaults* d = plat::services().defaults;
    if (!d)
        return;
    const std::string old = d->stringForKey("kProxyUsername");
    std::string password;
    const bool had = KeyChain::getPasswordFromKeychainForService("kProxyPwd", old, password);
    d->setValue("kProxyUsername", user.empty() ? SettingValue() : SettingValue::text(user));
    if (had && old != user) {
        KeyChain::removePasswordFromKeychainForService("kProxyPwd", old);
        KeyChain::putPasswordInKeychainForService("kProxyPwd", user, password);
    }
}
