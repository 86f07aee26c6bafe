#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Menu.h"
#include "SettingValue.h"
#include "Window.h"

class FolderChooserPopupButton;

namespace ui {

// The controls of a pane that show one setting each and store what the
// user sets (check boxes, number and text fields bound to a key). The pane
// controller fills them from the settings and stores each change the
// toolkit reports.
class BoundControls {
public:
    typedef std::function<void(const std::string& key, const plat::SettingValue& value)> ChangeHandler;
    virtual ~BoundControls() {}
    // The keys of the bound controls, in the pane's order.
    virtual std::vector<std::string> boundKeys() const = 0;
    virtual void setBoundValue(const std::string& key, const plat::SettingValue& value) = 0;
    virtual plat::SettingValue boundValue(const std::string& key) const = 0;
    virtual void onBoundValueChanged(ChangeHandler handler) = 0;
};

// One pane's view, as loaded from its definition: its size is the pane's
// stored frame size.
class PreferencePaneView : public BoundControls {
public:
    virtual double width() const = 0;
    virtual double height() const = 0;
};

// The General pane: start at login, the account's edition, demographics.
class GeneralPaneView : public PreferencePaneView {
public:
    enum Action { AutoStart, Country, Year, Sex, Upgrade, MyAccount, Revert, Register, EditProfile };
    virtual void setAutoLaunch(bool on) = 0;
    virtual bool autoLaunch() const = 0;
    virtual void setMyAccountTitle(const std::string& title) = 0;
    virtual void setLogoImage(const std::string& name) = 0;
    virtual void setSubDesc(const std::string& text) = 0;
    virtual void setSubNameHidden(bool hidden) = 0;
    // Pop-up buttons: items by index; -1 selects nothing.
    virtual void setCountryItems(const std::vector<std::string>& titles) = 0;
    virtual void selectCountry(int index) = 0;
    virtual int selectedCountry() const = 0;
    virtual void setYearItems(const std::vector<std::string>& titles) = 0;
    virtual void selectYear(int index) = 0;
    virtual int selectedYear() const = 0;
    virtual std::string yearTitle(int index) const = 0;
    // The sex matrix: row 0 "M", row 1 "F", -1 neither.
    virtual void setSexRow(int row) = 0;
    virtual int sexRow() const = 0;
    virtual void onAction(std::function<void(Action)> handler) = 0;
};

// The Transfers pane with its advanced sheet (port and proxy).
class TransfersPaneView : public PreferencePaneView {
public:
    enum Action { ThrottleUpload, ToggleUpload, ShowAdvanced, ToggleProxy, OKAdvanced, CancelAdvanced };
    virtual long long uploadBandwidth() const = 0;
    virtual bool uploadLimited() const = 0;
    // The proxy password field (masked).
    virtual void setPassword(const std::string& text) = 0;
    virtual std::string password() const = 0;
    // The proxy pop-up: item index and tag 0 none, 1 the system's, 2 manual.
    virtual void selectProxyItem(int index) = 0;
    virtual int selectedProxyTag() const = 0;
    // The advanced sheet: its fields are bound controls of the pane.
    virtual void beginAdvancedSheet() = 0;
    virtual void endAdvancedSheet() = 0;
    virtual bool advancedSheetOpen() const = 0;
    virtual void onAction(std::function<void(Action)> handler) = 0;
};

// The Storage pane: the two folder choosers, the cache used, the clearing buttons.
class StoragePaneView : public PreferencePaneView {
public:
    enum Action { ClearReceived, ClearSent, ClearRss, ClearCache };
    virtual void setUsedCache(const std::string& text) = 0;
    virtual std::string usedCache() const = 0;
    // The choosers' buttons show what their FolderChooserPopupButton selects.
    virtual void refreshChoosers() = 0;
    virtual void onAction(std::function<void(Action)> handler) = 0;
};

// The Channels pane: the channel table and the settings sheet of one channel.
class RssPaneView : public PreferencePaneView {
public:
    enum Action { AddUrl, SettingsOK, SettingsCancel, Freq, ChooseFolder };
    struct Source {
        std::function<int()> rows;
        std::function<std::string(int row, int column)> cell;
    };
    // The table asks source each time it draws.
    virtual void setSource(Source source) = 0;
    virtual void reloadData() = 0;
    virtual std::vector<int> selectedRows() const = 0;
    // A cell the user tried to edit; the Delete or forward-delete key (its
    // key code) pressed in the table.
    virtual void onEditCell(std::function<void(int row)> handler) = 0;
    virtual void onTableKey(std::function<bool(int keyCode)> handler) = 0;

    struct Settings {
        bool subscribed = false, autoDelete = false, autoDownload = false;
        std::string fifo, name;
        bool saveDirShown = false;
        int frequency = 0;
    };
    virtual void setSettings(const Settings& s) = 0;
    virtual Settings settings() const = 0;
    virtual void beginSettingsSheet() = 0;
    virtual void endSettingsSheet() = 0;
    virtual bool settingsSheetOpen() const = 0;
    virtual void onAction(std::function<void(Action)> handler) = 0;
};

// The preferences window: a toolbar of the four panes over the content,
// which shows one pane's view at a time.
class PreferencesWindow : public Window {
public:
    virtual Toolbar& toolbar() = 0;
    virtual void selectToolbarItem(const std::string& id) = 0;
    virtual std::string selectedToolbarItem() const = 0;
    virtual void setToolbarButtonHidden(bool hidden) = 0;
    // The view in the content (null for the empty view shown while resizing).
    virtual PreferencePaneView* contentView() const = 0;
    virtual void setContentView(PreferencePaneView* view) = 0;
    virtual double contentHeight() const = 0;
    virtual void setFrameAnimated(const Rect& frame) = 0;
    virtual void setMinSize(double width, double height) = 0;
    virtual void center() = 0;
    virtual void bringToFront() = 0;
    // The window closing, by the user or close().
    virtual void onClose(std::function<void()> handler) = 0;
};

// Builds the window and the panes' views when they are first needed: the Qt
// backend's, or a test's fakes.
class PreferencesFactory {
public:
    virtual ~PreferencesFactory() {}
    virtual std::unique_ptr<PreferencesWindow> newWindow() = 0;
    virtual std::unique_ptr<GeneralPaneView> newGeneralPane() = 0;
    virtual std::unique_ptr<TransfersPaneView> newTransfersPane() = 0;
    virtual std::unique_ptr<StoragePaneView> newStoragePane(FolderChooserPopupButton& download,
                                                            FolderChooserPopupButton& channel) = 0;
    virtual std::unique_ptr<RssPaneView> newRssPane(FolderChooserPopupButton& saveDir) = 0;
};

} // namespace ui
