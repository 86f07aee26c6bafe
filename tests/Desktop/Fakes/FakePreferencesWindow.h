/*
 * Replaces the preferences window and its panes with objects that remember what they were told.
 * The controllers ask FakePreferencesFactory for each object and own the result, while the factory
 * keeps a plain pointer through which a test reaches it. Values travel two ways: a controller's
 * writes are stored silently, whereas userSets() and act() also call the handler the controller
 * registered. Sheets, animation and minimum sizes are reduced to stored values, so their effect
 * can be read straight after the call.
 */
#pragma once

#include <map>

#include "PreferencesWindow.h"
#include "Widgets.h"

namespace ui {

// The preferences window and panes of the headless tests: controls in
// memory; act() and userSets() do what a click or a typed value would.
class FakeBoundControls {
public:
    // The list is what keys() reports and nothing more: set(), get() and userSets() accept a key
    // outside it.
    explicit FakeBoundControls(std::vector<std::string> keys) : m_keys(std::move(keys)) {}
    std::vector<std::string> keys() const { return m_keys; }
    // Does not call the change handler, unlike userSets(). A controller can therefore load its
    // values into the controls without being told of its own writes.
    void set(const std::string& key, const plat::SettingValue& v) { m_values[key] = v; }
    plat::SettingValue get(const std::string& key) const
    {
        auto it = m_values.find(key);
        // A key that was never set gives a default-made value, and the lookup adds nothing to the
        // map.
        return it == m_values.end() ? plat::SettingValue() : it->second;
    }
    void onChange(BoundControls::ChangeHandler h) { m_handler = std::move(h); }
    // The user changes a bound control.
    void userSets(const std::string& key, const plat::SettingValue& v)
    {
        // Stored before the handler runs, so a handler that reads the control back gets the new
        // value.
        m_values[key] = v;
        if (m_handler)
            m_handler(key, v);
    }

private:
    std::vector<std::string> m_keys;
    std::map<std::string, plat::SettingValue> m_values;
    BoundControls::ChangeHandler m_handler;
};

// The bound controls and the loaded size every fake pane has.
template <class PaneView>
class FakePane : public PaneView {
public:
    // Passes the bound-control calls of PaneView on to one FakeBoundControls, so each pane class
    // adds just its own controls. PaneView has to declare the virtual functions overridden here.
    explicit FakePane(std::vector<std::string> keys) : bound(std::move(keys)) {}
    FakeBoundControls bound;
    // Starting values; FakePreferencesFactory overwrites the height when it makes a pane.
    double paneWidth = 500, paneHeight = 300;
    std::vector<std::string> boundKeys() const override { return bound.keys(); }
    void setBoundValue(const std::string& k, const plat::SettingValue& v) override { bound.set(k, v); }
    plat::SettingValue boundValue(const std::string& k) const override { return bound.get(k); }
    void onBoundValueChanged(BoundControls::ChangeHandler h) override { bound.onChange(std::move(h)); }
    double width() const override { return paneWidth; }
    double height() const override { return paneHeight; }
    void userSets(const std::string& k, const plat::SettingValue& v) { bound.userSets(k, v); }
};

// Holds the list items and the selected index separately. Setting new items leaves the index
// alone, and an index is stored without being compared with the list.
class FakeGeneralPaneView : public FakePane<GeneralPaneView> {
public:
    FakeGeneralPaneView() : FakePane<GeneralPaneView>(std::vector<std::string>{"kPromptBeforeQuitWithActiveUploads", "kUseMenuBar",
                                                  "kAutoDownload", "kUseSSLPort"}) {}
    bool autoLaunchOn = false, subNameHidden = false;
    std::string myAccountTitle, logo, subDesc;
    std::vector<std::string> countries, years;
    // -1 means that nothing has been selected yet.
    int country = -1, year = -1, sex = -1;
    std::function<void(Action)> handler;

    void setAutoLaunch(bool on) override { autoLaunchOn = on; }
    bool autoLaunch() const override { return autoLaunchOn; }
    void setMyAccountTitle(const std::string& t) override { myAccountTitle = t; }
    void setLogoImage(const std::string& n) override { logo = n; }
    void setSubDesc(const std::string& t) override { subDesc = t; }
    void setSubNameHidden(bool h) override { subNameHidden = h; }
    void setCountryItems(const std::vector<std::string>& t) override { countries = t; }
    void selectCountry(int i) override { country = i; }
    int selectedCountry() const override { return country; }
    void setYearItems(const std::vector<std::string>& t) override { years = t; }
    void selectYear(int i) override { year = i; }
    int selectedYear() const override { return year; }
    std::string yearTitle(int i) const override
    {
        // With years {"1980", "1981"}, index 1 gives "1981", while -1 and 2 give an empty string.
        // The check for negative values comes first because the cast would turn them into huge
        // indexes.
        return i >= 0 && i < static_cast<int>(years.size()) ? years[static_cast<std::size_t>(i)] : std::string();
    }
    void setSexRow(int r) override { sex = r; }
    int sexRow() const override { return sex; }
    void onAction(std::function<void(Action)> h) override { handler = std::move(h); }
    // Does nothing until a controller has called onAction().
    void act(Action a)
    {
        if (handler)
            handler(a);
    }
};

// The proxy password lives in its own member and is not among the bound keys, so changing it does
// not reach the change handler.
class FakeTransfersPaneView : public FakePane<TransfersPaneView> {
public:
    FakeTransfersPaneView() : FakePane<TransfersPaneView>(std::vector<std::string>{"kLimitUploadSpeed", "kUploadBandwidth", "kDefaultPort",
                                                  "kProxyHost", "kProxyPort", "kProxyUsername"}) {}
    std::string passwordText;
    int proxyItem = 0;
    bool sheetOpen = false;
    std::function<void(Action)> handler;

    // This and uploadLimited() read the bound values instead of keeping copies, so a userSets() on
    // either key shows up here at once.
    long long uploadBandwidth() const override { return bound.get("kUploadBandwidth").toInteger(); }
    bool uploadLimited() const override { return bound.get("kLimitUploadSpeed").toFlag(); }
    void setPassword(const std::string& t) override { passwordText = t; }
    std::string password() const override { return passwordText; }
    void selectProxyItem(int i) override { proxyItem = i; }
    // The item's index serves as its tag here, so selecting item 2 gives tag 2.
    int selectedProxyTag() const override { return proxyItem; }
    void beginAdvancedSheet() override { sheetOpen = true; }
    void endAdvancedSheet() override { sheetOpen = false; }
    bool advancedSheetOpen() const override { return sheetOpen; }
    void onAction(std::function<void(Action)> h) override { handler = std::move(h); }
    void act(Action a)
    {
        if (handler)
            handler(a);
    }
};

// The used-cache text is a plain member outside the bound controls, so setting it calls no
// handler.
class FakeStoragePaneView : public FakePane<StoragePaneView> {
public:
    FakeStoragePaneView() : FakePane<StoragePaneView>(std::vector<std::string>{"kCacheSize"}) {}
    std::string used;
    int refreshes = 0;
    std::function<void(Action)> handler;

    void setUsedCache(const std::string& t) override { used = t; }
    std::string usedCache() const override { return used; }
    // Only counted; a test compares the number to see whether the choosers were asked to refresh.
    void refreshChoosers() override { ++refreshes; }
    void onAction(std::function<void(Action)> h) override { handler = std::move(h); }
    void act(Action a)
    {
        if (handler)
            handler(a);
    }
};

// The table keeps no rows of its own: it holds the Source callbacks and asks them when rows() is
// called. A test sets selection directly, and calls editHandler or keyHandler itself to play an
// edit or a key press.
class FakeRssPaneView : public FakePane<RssPaneView> {
public:
    FakeRssPaneView() : FakePane<RssPaneView>(std::vector<std::string>{}) {}
    Source source;
    std::vector<int> selection;
    int reloads = 0;
    Settings sheet;
    bool sheetOpen = false;
    std::function<void(int)> editHandler;
    std::function<bool(int)> keyHandler;
    std::function<void(Action)> handler;

    void setSource(Source s) override { source = std::move(s); }
    // Fetches nothing. Because rows() asks the source afresh, the count is what shows that the
    // controller requested a redraw.
    void reloadData() override { ++reloads; }
    std::vector<int> selectedRows() const override { return selection; }
    void onEditCell(std::function<void(int)> h) override { editHandler = std::move(h); }
    void onTableKey(std::function<bool(int)> h) override { keyHandler = std::move(h); }
    // The sheet's fields are this one value. A test can change sheet between setting and reading
    // to play the user's edits.
    void setSettings(const Settings& s) override { sheet = s; }
    Settings settings() const override { return sheet; }
    void beginSettingsSheet() override { sheetOpen = true; }
    void endSettingsSheet() override { sheetOpen = false; }
    bool settingsSheetOpen() const override { return sheetOpen; }
    void onAction(std::function<void(Action)> h) override { handler = std::move(h); }
    void act(Action a)
    {
        if (handler)
            handler(a);
    }
    // The table as drawn: every row's cells.
    std::vector<std::vector<std::string> > rows() const
    {
        std::vector<std::vector<std::string> > out;
        // Without a row callback the table counts as empty, and the cell callback is then never
        // called. With a positive count the source must supply cells for columns 0 to 3.
        const int n = source.rows ? source.rows() : 0;
        for (int r = 0; r < n; ++r)
            out.push_back({source.cell(r, 0), source.cell(r, 1), source.cell(r, 2), source.cell(r, 3)});
        return out;
    }
};

// Selecting a toolbar item or changing the frame just records the value; the close handler is the
// one callback this class runs.
class FakePreferencesWindow : public PreferencesWindow {
public:
    std::string title, selected;
    bool visible = false, toolbarButtonHidden = false;
    int shown = 0, centred = 0, fronted = 0;
    Rect rect = Rect(200, 150, 560, 400);
    double chrome = 80;   // title bar and toolbar
    double minWidth = 0, minHeight = 0;
    // Borrowed: the window never deletes a pane. The pointer is null before the first
    // setContentView() and for the empty view.
    PreferencePaneView* content = nullptr;
    // Each content set, with null for the empty view.
    std::vector<PreferencePaneView*> contents;
    FakeToolbar bar;
    std::function<void()> closeHandler;

    void setTitle(const std::string& t) override { title = t; }
    void show() override
    {
        visible = true;
        ++shown;
    }
    void close() override
    {
        // The handler runs only for a window that was open. The flag is cleared first, so a
        // close() made by the handler ends here.
        if (!visible)
            return;
        visible = false;
        if (closeHandler)
            closeHandler();
    }
    bool isVisible() const override { return visible; }
    Rect frame() const override { return rect; }
    void setFrame(const Rect& r) override { rect = r; }
    Toolbar& toolbar() override { return bar; }
    void selectToolbarItem(const std::string& id) override { selected = id; }
    std::string selectedToolbarItem() const override { return selected; }
    void setToolbarButtonHidden(bool h) override { toolbarButtonHidden = h; }
    PreferencePaneView* contentView() const override { return content; }
    void setContentView(PreferencePaneView* v) override
    {
        content = v;
        // Kept in order with repeats, so a test can see an empty view set between two panes, which
        // content alone would no longer show.
        contents.push_back(v);
    }
    // The starting frame of height 400 leaves 400 - 80 = 320 for the content.
    double contentHeight() const override { return rect.height - chrome; }
    // Takes the final frame at once, with no steps in between, so a test need not wait for an
    // animation.
    void setFrameAnimated(const Rect& r) override { rect = r; }
    // Recorded but not applied: setFrame() accepts a smaller rectangle.
    void setMinSize(double w, double h) override
    {
        minWidth = w;
        minHeight = h;
    }
    void center() override { ++centred; }
    void bringToFront() override { ++fronted; }
    void onClose(std::function<void()> h) override { closeHandler = std::move(h); }
};

// Hands out fakes and keeps a pointer to each (owned by the controllers).
class FakePreferencesFactory : public PreferencesFactory {
public:
    // Each pointer names the latest object made, or null before the first. It is not cleared when
    // the owner destroys the object, so a test uses it only while the controller is alive.
    FakePreferencesWindow* window = nullptr;
    FakeGeneralPaneView* general = nullptr;
    FakeTransfersPaneView* transfers = nullptr;
    FakeStoragePaneView* storage = nullptr;
    FakeRssPaneView* rss = nullptr;
    // In the order general, transfers, storage, RSS. A height is copied when its pane is made, so
    // a test changes it here beforehand, or in the pane's paneHeight afterwards.
    double heights[4] = {320, 240, 280, 360};

    std::unique_ptr<PreferencesWindow> newWindow() override
    {
        window = new FakePreferencesWindow();
        // Ownership passes to the caller here, while the member keeps the same address for the
        // test. The pane functions below do likewise.
        return std::unique_ptr<PreferencesWindow>(window);
    }
    std::unique_ptr<GeneralPaneView> newGeneralPane() override
    {
        general = new FakeGeneralPaneView();
        general->paneHeight = heights[0];
        return std::unique_ptr<GeneralPaneView>(general);
    }
    std::unique_ptr<TransfersPaneView> newTransfersPane() override
    {
        transfers = new FakeTransfersPaneView();
        transfers->paneHeight = heights[1];
        return std::unique_ptr<TransfersPaneView>(transfers);
    }
    // The choosers are left unnamed because the fake pane does not use them; a refresh shows up
    // only in its counter.
    std::unique_ptr<StoragePaneView> newStoragePane(FolderChooserPopupButton&, FolderChooserPopupButton&) override
    {
        storage = new FakeStoragePaneView();
        storage->paneHeight = heights[2];
        return std::unique_ptr<StoragePaneView>(storage);
    }
    // The chooser is ignored here as well, so the controller's folder button is not connected to
    // the pane.
    std::unique_ptr<RssPaneView> newRssPane(FolderChooserPopupButton&) override
    {
        rss = new FakeRssPaneView();
        rss->paneHeight = heights[3];
        return std::unique_ptr<RssPaneView>(rss);
    }
};

} // namespace ui
