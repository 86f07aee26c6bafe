#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>

#include "PreferencesWindow.h"
#include "QtPreferencePane.h"

class FolderChooserPopupButton;
class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QTableWidget;

namespace ui {

class QtFolderChooser;
class QtFolderDialog;

// The Channels pane on Qt: the channel table (a double click asks to edit
// a row, Backspace and Delete reach the pane as key codes 51 and 117) and
// the settings sheet of one channel.
class QtRssPane : public QtPaneOf<RssPaneView> {
public:
    explicit QtRssPane(FolderChooserPopupButton& saveDir);
    ~QtRssPane() override;

    void setSource(Source source) override { m_source = std::move(source); }
    void reloadData() override;
    std::vector<int> selectedRows() const override;
    void onEditCell(std::function<void(int row)> handler) override { m_edit = std::move(handler); }
    void onTableKey(std::function<bool(int keyCode)> handler) override { m_key = std::move(handler); }
    void setSettings(const Settings& s) override;
    Settings settings() const override;
    void beginSettingsSheet() override;
    void endSettingsSheet() override;
    bool settingsSheetOpen() const override;
    void onAction(std::function<void(Action)> handler) override { m_action = std::move(handler); }

    QTableWidget* table() const { return m_table; }
    QDialog* settingsSheet() const { return m_sheet; }
    // A key pressed in the table: true when the pane took it.
    bool tableKey(int qtKey);

private:
    void act(Action a)
    {
        if (m_action)
            m_action(a);
    }

    Source m_source;
    QTableWidget* m_table;
    std::unique_ptr<QtFolderDialog> m_dialog;
    QPointer<QDialog> m_sheet;
    QCheckBox* m_subscribed;
    QCheckBox* m_autoDelete;
    QCheckBox* m_autoDownload;
    QLineEdit* m_fifo;
    QLabel* m_name;
    QtFolderChooser* m_saveDir;
    QComboBox* m_freq;
    std::function<void(int)> m_edit;
    std::function<bool(int)> m_key;
    std::function<void(Action)> m_action;
};

} // namespace ui
