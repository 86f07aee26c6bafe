#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FolderChooserPopupButton.h"
#include "NotificationCenter.h"
#include "PreferencesWindow.h"
#include "RSSTableView.h"
#include "ZVCiCalls.h"

class PreferencesHost;

// The Channels pane: the facade's channels, newest first, and a settings
// sheet per channel. The channel being edited is held by its address and
// looked up again when the sheet ends, so a channel removed meanwhile is
// simply not changed. Main thread only.
class RssPreferences : public FolderChooserParent {
public:
    typedef std::function<std::unique_ptr<ui::RssPaneView>(FolderChooserPopupButton& saveDir)> ViewFactory;
    RssPreferences(const ViewFactory& factory, PreferencesHost* host);
    ~RssPreferences() override;

    void awakeFromNib();
    ui::RssPaneView& view() { return *m_view; }
    RSSTableView& feedTable() { return m_feedTable; }
    FolderChooserPopupButton& channelSaveDir() { return m_channelSaveDir; }

    // The table's questions.
    int numberOfRows();
    std::string cellText(int row, int column);
    // An edit of a cell opens the settings sheet of that row's channel.
    void editRow(int row);
    void actionSettingsOK();
    void actionSettingsCancel();
    void sheetDidEnd(int returnCode);
    void actionAddUrl();
    void removeFeedAtIdx(int row);
    void removeSelectedFeeds();
    void actionFreq() {}
    void actionChooseFolder(FolderChooserPopupButton*) override {}
    // The address of the channel being edited (empty when none).
    const std::string& editedFeed() const { return _feed; }

    // The frequency pop-up's index for an interval, and back.
    static int frequencyIndex(unsigned seconds);
    static unsigned frequencySeconds(int index);

private:
    // The channel shown in row; false when there is none.
    bool feedAtRow(int row, ZVCiFeedRecord& feed);

    FolderChooserPopupButton m_channelSaveDir;
    std::unique_ptr<ui::RssPaneView> m_view;
    PreferencesHost* m_host;
    RSSTableView m_feedTable;
    std::string _feed;
    plat::NotificationCenter::Token m_feedsChanged = 0;
};
