/*
 * Connects the two folder choosers, the cache figure and the clear buttons to the settings store
 * and the host. awakeFromNib loads the stored folders into the choosers and gives each its key; a
 * later choice arrives in actionChooseFolder, which stores the path under that key. Histories and
 * cache are cleared by the host, and without one those requests clear nothing.
 */
#include "StoragePreferences.h"

#include <cstdio>

#include "Paths.h"
#include "PreferencesHost.h"
#include "PreferencesWndController.h"
#include "Services.h"
#include "UserDefaults.h"

using plat::SettingValue;

StoragePreferences::StoragePreferences(const ViewFactory& factory, PreferencesHost* host) : m_host(host)
{
    // Both buttons are declared before m_view, so the references handed to the factory outlive the
    // view.
    m_view = factory(m_folderPopUp, m_channelPopUp);
    m_view->onAction([this](ui::StoragePaneView::Action a) {
        switch (a) {
        case ui::StoragePaneView::ClearReceived: actionClearReceived(); break;
        case ui::StoragePaneView::ClearSent: actionClearSent(); break;
        case ui::StoragePaneView::ClearRss: actionClearRss(); break;
        case ui::StoragePaneView::ClearCache: actionClearCache(); break;
        }
    });
}

void StoragePreferences::awakeFromNib()
{
    PreferencesWndController::bindControls(*m_view);
    plat::UserDefaults* d = plat::services().defaults;
    struct Chooser {
        FolderChooserPopupButton& button;
        const char* key;
    } choosers[] = {{m_folderPopUp, "kDownloadPath"}, {m_channelPopUp, "kChannelPath"}};
    for (Chooser& c : choosers) {
        // Without a settings store the path is empty too: the home folder is then shown but not
        // stored.
        const std::string path = d ? d->stringForKey(c.key) : std::string();
        if (!path.empty()) {
            c.button.setSelectedPath(path);
        } else {
            // The home folder, shown by its own item of the menu.
            if (d)
                d->setValue(c.key, SettingValue::text(plat::Paths::home()));
            c.button.setSelectedPath(plat::Paths::home());
        }
        c.button.setParent(this);
        c.button.setKey(c.key);
    }
    m_view->refreshChoosers();
    updateCacheUsed();
}

std::string StoragePreferences::cacheUsedText(long long usedKiB, long long limitMB)
{
    // Also keeps the division below from dividing by zero.
    if (limitMB == 0)
        return "0 MB (0%)";
    // Whole megabytes, rounded down: 512000 KiB is 500 MB. Against a limit of 2000 MB that is 500
    // * 100 / 2000 = 25%; dividing first would give 0.
    const long long mb = usedKiB / 1024;
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%lld MB (%lld%%)", mb, mb * 100 / limitMB);
    return buf;
}

void StoragePreferences::updateCacheUsed()
{
    plat::UserDefaults* d = plat::services().defaults;
    const long long used = m_host ? m_host->managedCacheKBytes() : 0;
    // A missing store counts as a limit of 0 and so gives the text for no limit.
    m_view->setUsedCache(cacheUsedText(used, d ? d->integerForKey("kCacheSize") : 0));
}

void StoragePreferences::actionChooseFolder(FolderChooserPopupButton* button)
{
    plat::UserDefaults* d = plat::services().defaults;
    // The key decides which setting is written, so a button without one stores nothing.
    if (!button || !d || button->key().empty())
        return;
    d->setValue(button->key(), SettingValue::text(button->path()));
    m_view->refreshChoosers();
}

// Writes the channel folder whatever key the button carries, and leaves the choosers unrefreshed.
void StoragePreferences::actionChooseChannel(FolderChooserPopupButton* button)
{
    if (plat::UserDefaults* d = plat::services().defaults)
        if (button)
            d->setValue("kChannelPath", SettingValue::text(button->path()));
}

void StoragePreferences::actionClearReceived()
{
    if (m_host)
        m_host->clearHistory(PreferencesHost::Received);
}

void StoragePreferences::actionClearSent()
{
    if (m_host)
        m_host->clearHistory(PreferencesHost::Sent);
}

void StoragePreferences::actionClearRss()
{
    if (m_host)
        m_host->clearHistory(PreferencesHost::Channels);
}

void StoragePreferences::actionClearCache()
{
    // No question: the cache holds only copies the client made itself.
    m_view->setUsedCache("0 MB (0%)");
    if (m_host)
        m_host->clearManagedCache();
}
