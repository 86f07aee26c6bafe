/*
 * Sets up the stored settings and runs the preferences window. registerDefaults prepares the
 * settings and moves an old proxy password to the keychain. showWindow creates the controller on
 * first use; its window and panes come from the installed factory, so setFactory must come first.
 * Each switchTo method builds its pane on the first visit, keeps it, and passes its view to
 * switchToView for resizing and display. Changes to bound controls go through prefsStoreBound to
 * the shared user defaults, which are synchronized when the window closes.
 */
#include "PreferencesWndController.h"

#include <cstdlib>

#include "GeneralPreferences.h"
#include "KeyChain.h"
#include "Paths.h"
#include "PreferencesHost.h"
#include "RssPreferences.h"
#include "Services.h"
#include "SettingsStore.h"
#include "ShellContext.h"
#include "StoragePreferences.h"
#include "SystemFacts.h"
#include "TransfersPreferences.h"
#include "UserDefaults.h"
#include "Utilities.h"

using plat::SettingValue;

// r only picks the port, which for r of 0 or more lies between 51000 and 60999: 123456 % 10000 is
// 3456, giving 54456. The channel folder lies inside the download folder, so both follow home.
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
    // "am~" anywhere in the stored name counts. Name and keychain entry are rewritten together, so
    // that the new name has an entry to match.
    if (name.find("am~") != std::string::npos) {
        d->setValue("kZelvoName", SettingValue::text(ctx.guestWord));
        KeyChain::putPasswordInKeychainForService("kZelvoClient", ctx.guestWord, ctx.guestWord);
    }

    plat::SystemFacts* facts = plat::services().facts;
    // The seed comes from the clock so that the port can differ between runs; without facts the
    // seed is 0 and r is the same each time.
    srandom(static_cast<unsigned>(static_cast<long long>(facts ? facts->secondsSince2001() : 0)));
    const long r = random();

    d->registerDefaults(initialValues(r, plat::Paths::home()));
    d->setValue("kVersion", SettingValue::text(ctx.bundleVersion));
    Utilities::checkDefaultSaveDir();
    d->setValue("kZelvoBuild", SettingValue::text(ctx.buildId));
    d->synchronize();

    // Moves a password kept in the settings to the keychain under the current proxy user. The
    // keychain is written before the setting is removed, so a stop in between leaves the setting
    // to be moved next time. Once it is gone, later runs skip this block.
    const SettingValue legacy = d->store().get("kProxyPwd");
    if (!legacy.isNone()) {
        storeProxyPassword(d->stringForKey("kProxyUsername"), legacy.toText());
        d->store().remove("kProxyPwd");
        d->synchronize();
    }
}

void PreferencesWndController::storeProxyPassword(const std::string& user, const std::string& password)
{
    // An empty password means no password, so the entry is removed instead of being stored empty.
    if (password.empty())
        KeyChain::removePasswordFromKeychainForService("kProxyPwd", user);
    else
        KeyChain::putPasswordInKeychainForService("kProxyPwd", user, password);
}

// The entry is found by the user name in the settings, so the two must change together;
// setProxyUsername sees to that.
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
    // The old name and its password must be read before the setting changes, since the keychain
    // entry is filed under that name. Going from "ann" to "bob" removes the entry of "ann" and
    // stores the same password for "bob".
    const std::string old = d->stringForKey("kProxyUsername");
    std::string password;
    const bool had = KeyChain::getPasswordFromKeychainForService("kProxyPwd", old, password);
    // An empty name is stored as no value, not as an empty text.
    d->setValue("kProxyUsername", user.empty() ? SettingValue() : SettingValue::text(user));
    if (had && old != user) {
        KeyChain::removePasswordFromKeychainForService("kProxyPwd", old);
        KeyChain::putPasswordInKeychainForService("kProxyPwd", user, password);
    }
}

const char* const PreferencesWndController::RSSFeedsChanged = "ZVRSSFeedsChanged";

namespace {

// Plain pointers that are not owned here; whoever installs these objects must keep them alive
// while the window or a pane uses them.
ui::PreferencesFactory* g_prefsFactory = nullptr;
PreferencesHost* g_prefsHost = nullptr;

// The bound controls' changes from the user.
void prefsStoreBound(const std::string& key, const SettingValue& value)
{
    plat::UserDefaults* d = plat::services().defaults;
    if (!d)
        return;
    // The proxy user cannot be written directly like the other keys, or its password would stay
    // behind under the old name.
    if (key == "kProxyUsername")
        PreferencesWndController::setProxyUsername(value.toText());
    else
        d->setValue(key, value);
}

} // namespace

void PreferencesWndController::setFactory(ui::PreferencesFactory* factory) { g_prefsFactory = factory; }
ui::PreferencesFactory* PreferencesWndController::factory() { return g_prefsFactory; }
void PreferencesWndController::setHost(PreferencesHost* host) { g_prefsHost = host; }
PreferencesHost* PreferencesWndController::host() { return g_prefsHost; }

// The order here is the order in the toolbar. A new identifier also needs its label, its image and
// a branch in awakeFromNib, where an unknown one opens the rss pane.
const std::vector<std::string>& PreferencesWndController::toolbarIdentifiers()
{
    static const std::vector<std::string> ids{"general", "transfers", "storage", "rss"};
    return ids;
}

// The labels also serve as window titles. An unknown identifier gives an empty text.
std::string PreferencesWndController::toolbarLabel(const std::string& id)
{
    if (id == "general")
        return "General";
    if (id == "transfers")
        return "Transfers";
    if (id == "storage")
        return "Storage";
    if (id == "rss")
        return "Channels";
    return std::string();
}

std::string PreferencesWndController::toolbarImage(const std::string& id)
{
    if (id == "general")
        return "ToolbarGeneralPrefs";
    if (id == "transfers")
        return "ToolbarTransfersPrefs";
    if (id == "storage")
        return "ToolbarStoragePrefs";
    if (id == "rss")
        return "rss";
    return std::string();
}

void PreferencesWndController::bindControls(ui::BoundControls& controls)
{
    // The controls are filled before the handler is set, so these first values are not passed to
    // it as changes by the user.
    refreshBoundControls(controls);
    controls.onBoundValueChanged(prefsStoreBound);
}

void PreferencesWndController::refreshBoundControls(ui::BoundControls& controls)
{
    plat::UserDefaults* d = plat::services().defaults;
    if (!d)
        return;
    for (const std::string& key : controls.boundKeys())
        controls.setBoundValue(key, d->value(key));
}

// The caller owns the controller, which outlives a closed window, so the panes already built are
// there when it opens again. A visible window only comes to the front; a hidden one is centered,
// shown and given fresh values. With general set, the call ends on the General pane in either
// case.
void PreferencesWndController::showWindow(std::unique_ptr<PreferencesWndController>& controller, bool general)
{
    if (!g_prefsFactory)
        return;
    if (!controller) {
        // The constructor has already built the General pane and selected it, so only show is left
        // to do.
        controller.reset(new PreferencesWndController());
        if (ui::PreferencesWindow* w = controller->window())
            w->show();
    } else if (ui::PreferencesWindow* w = controller->window()) {
        if (w->isVisible()) {
            w->bringToFront();
        } else {
            w->center();
            w->show();
            controller->initSub();
            if (!general)
                controller->updateCacheUsed();
        }
    }
    if (general)
        controller->switchToGeneral();
}

PreferencesWndController::PreferencesWndController()
{
    if (g_prefsFactory)
        m_window = g_prefsFactory->newWindow();
    // A factory may give no window. The controller then stays empty, and the switchTo methods
    // return at once.
    if (m_window)
        awakeFromNib();
}

PreferencesWndController::~PreferencesWndController()
{
    if (m_window) {
        // The close handler captures this, so it is removed before anything is taken apart. The
        // content view is detached next because it belongs to a pane that is about to go.
        m_window->onClose(nullptr);
        m_window->setContentView(nullptr);
    }
    // The panes' views go before the window that shows them.
    m_rssPrefs.reset();
    m_storagePrefs.reset();
    m_transfersPrefs.reset();
    m_generalPrefs.reset();
    m_window.reset();
}

void PreferencesWndController::awakeFromNib()
{
    ui::Toolbar& bar = m_window->toolbar();
    for (const std::string& id : toolbarIdentifiers()) {
        // The actions capture this, which holds because the destructor destroys the window and its
        // toolbar.
        std::function<void()> action;
        if (id == "general")
            action = [this] { switchToGeneral(); };
        else if (id == "transfers")
            action = [this] { switchToTransfers(); };
        else if (id == "storage")
            action = [this] { switchToStorage(); };
        else
            action = [this] { switchToRss(); };
        bar.addItem(id, toolbarLabel(id), toolbarImage(id), action);
    }
    m_window->setToolbarButtonHidden(true);
    m_window->onClose([this] { windowWillClose(); });
    switchToGeneral();
    m_window->selectToolbarItem("general");
    m_window->center();
    m_window->bringToFront();
}

void PreferencesWndController::switchToGeneral()
{
    if (!m_window)
        return;
    if (!m_generalPrefs) {
        // The General pane receives refreshPanes as a callback, through which it can make the
        // panes built so far read their settings again.
        m_generalPrefs.reset(new GeneralPreferences(g_prefsFactory->newGeneralPane(), g_prefsHost,
                                                    [this] { refreshPanes(); }));
        m_generalPrefs->awakeFromNib();
    }
    m_window->setTitle(toolbarLabel("general"));
    // awakeFromNib runs once for the pane, initSub on every visit, so values changed elsewhere are
    // picked up.
    m_generalPrefs->initSub();
    switchToView(&m_generalPrefs->view());
    // The switch may come from showWindow rather than a click, so the toolbar has to be told which
    // item is current.
    m_window->selectToolbarItem("general");
}

void PreferencesWndController::switchToTransfers()
{
    if (!m_window)
        return;
    if (!m_transfersPrefs) {
        m_transfersPrefs.reset(new TransfersPreferences(g_prefsFactory->newTransfersPane(), g_prefsHost));
        m_transfersPrefs->awakeFromNib();
    }
    m_window->setTitle(toolbarLabel("transfers"));
    switchToView(&m_transfersPrefs->view());
    m_window->selectToolbarItem("transfers");
}

void PreferencesWndController::switchToStorage()
{
    if (!m_window)
        return;
    if (!m_storagePrefs) {
        // The pane can only be made once its two folder choosers exist, so the factory call is
        // handed over as a function that receives them. The local copy is there for the lambda to
        // capture.
        ui::PreferencesFactory* f = g_prefsFactory;
        m_storagePrefs.reset(new StoragePreferences(
            [f](FolderChooserPopupButton& download, FolderChooserPopupButton& channel) {
                return f->newStoragePane(download, channel);
            },
            g_prefsHost));
        m_storagePrefs->awakeFromNib();
    }
    m_window->setTitle(toolbarLabel("storage"));
    // The cache can grow or shrink while another pane shows, so its size is read again on every
    // visit.
    m_storagePrefs->updateCacheUsed();
    switchToView(&m_storagePrefs->view());
    m_window->selectToolbarItem("storage");
}

void PreferencesWndController::switchToRss()
{
    if (!m_window)
        return;
    if (!m_rssPrefs) {
        ui::PreferencesFactory* f = g_prefsFactory;
        m_rssPrefs.reset(new RssPreferences(
            [f](FolderChooserPopupButton& saveDir) { return f->newRssPane(saveDir); }, g_prefsHost));
        m_rssPrefs->awakeFromNib();
    }
    m_window->setTitle(toolbarLabel("rss"));
    switchToView(&m_rssPrefs->view());
    m_window->selectToolbarItem("rss");
}

void PreferencesWndController::switchToView(ui::PreferencePaneView* view)
{
    // A pane already showing is left alone, so choosing it again causes no resize.
    if (!m_window || !view || m_window->contentView() == view)
        return;
    const ui::Rect frame = m_window->frame();
    // Title bar and toolbar take up the difference between frame and content, and that part stays
    // constant. With a frame of 400 and content of 322 it is 78, so a view 250 high needs a frame
    // of 328.
    const double chrome = frame.height - m_window->contentHeight();
    const double newHeight = chrome + view->height();
    // Nothing of the old pane shows while the window resizes.
    if (newHeight != frame.height)
        m_window->setContentView(nullptr);
    // Our windows' y grows downward: the top edge stays where it is.
    m_window->setFrameAnimated(ui::Rect(frame.x, frame.y, frame.width, newHeight));
    m_window->setMinSize(view->width(), view->height() + 22);
    // The view goes in after the resize, when the window already has the height it needs.
    m_window->setContentView(view);
}

void PreferencesWndController::initSub()
{
    // A pane that was never opened has nothing to reload; it reads its values when it is built.
    if (m_generalPrefs)
        m_generalPrefs->initSub();
}

void PreferencesWndController::updateCacheUsed()
{
    if (m_storagePrefs)
        m_storagePrefs->updateCacheUsed();
}

void PreferencesWndController::windowWillClose()
{
    // Writes out what the bound controls changed while the window was open.
    if (plat::UserDefaults* d = plat::services().defaults)
        d->synchronize();
}

void PreferencesWndController::refreshPanes()
{
    // Panes not built yet are skipped. The values are only set again; the handlers given to
    // bindControls stay as they are.
    if (m_generalPrefs)
        refreshBoundControls(m_generalPrefs->view());
    if (m_transfersPrefs)
        refreshBoundControls(m_transfersPrefs->view());
    if (m_storagePrefs)
        refreshBoundControls(m_storagePrefs->view());
    if (m_rssPrefs)
        refreshBoundControls(m_rssPrefs->view());
}
