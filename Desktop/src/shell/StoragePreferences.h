#pragma once

#include <memory>
#include <string>

#include "FolderChooserPopupButton.h"
#include "PreferencesWindow.h"

class PreferencesHost;

// The Storage pane: the download and channel folders, the managed cache's
// use against its limit, and the clearing of the histories and the cache.
// Main thread only.
class StoragePreferences : public FolderChooserParent {
public:
    typedef std::function<std::unique_ptr<ui::StoragePaneView>(FolderChooserPopupButton& download,
                                                               FolderChooserPopupButton& channel)>
        ViewFactory;
    StoragePreferences(const ViewFactory& factory, PreferencesHost* host);

    void awakeFromNib();
    ui::StoragePaneView& view() { return *m_view; }
    FolderChooserPopupButton& folderPopUp() { return m_folderPopUp; }
    FolderChooserPopupButton& channelPopUp() { return m_channelPopUp; }

    void updateCacheUsed();
    // "%d MB (%d%%)" of the cache used (KiB) against the limit (MB); "0 MB
    // (0%)" without a limit.
    static std::string cacheUsedText(long long usedKiB, long long limitMB);
    void actionChooseFolder(FolderChooserPopupButton* button) override;
    void actionChooseChannel(FolderChooserPopupButton* button);
    void actionClearReceived();
    void actionClearSent();
    void actionClearRss();
    void actionClearCache();

private:
    FolderChooserPopupButton m_folderPopUp;
    FolderChooserPopupButton m_channelPopUp;
    std::unique_ptr<ui::StoragePaneView> m_view;
    PreferencesHost* m_host;
};
