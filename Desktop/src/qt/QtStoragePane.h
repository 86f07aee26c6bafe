#pragma once

#include <functional>
#include <memory>

#include "PreferencesWindow.h"
#include "QtPreferencePane.h"

class FolderChooserPopupButton;
class QLabel;

namespace ui {

class QtFolderChooser;
class QtFolderDialog;

// The Storage pane on Qt: the download and channel folder choosers, the
// cache size and its use, and the clearing buttons.
class QtStoragePane : public QtPaneOf<StoragePaneView> {
public:
    QtStoragePane(FolderChooserPopupButton& download, FolderChooserPopupButton& channel);
    ~QtStoragePane() override;

    void setUsedCache(const std::string& text) override;
    std::string usedCache() const override;
    void refreshChoosers() override;
    void onAction(std::function<void(Action)> handler) override { m_action = std::move(handler); }

private:
    void act(Action a)
    {
        if (m_action)
            m_action(a);
    }

    std::unique_ptr<QtFolderDialog> m_dialog;
    QtFolderChooser* m_download;
    QtFolderChooser* m_channel;
    QLabel* m_used;
    std::function<void(Action)> m_action;
};

} // namespace ui
