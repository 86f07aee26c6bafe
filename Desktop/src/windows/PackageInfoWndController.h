#pragma once

// The package information window: one transfer in detail (title, the other
// party, size and files) with the controls its direction and state allow:
// download into a chosen folder, open the received files, forward, send to
// the web, read the description, subscribe to its channel. One controller
// for the run, made by the menus on first use; closing the window hides it
// and keeps its frame. The transfer is kept by its ids and looked up at
// each use, so a record that has gone meanwhile is never touched. Main
// thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "Form.h"
#include "FolderChooserPopupButton.h"
#include "PackageInfo.h"

class ZVTransferState;

class PackageInfoWndController : public FolderChooserParent {
public:
    PackageInfoWndController();
    ~PackageInfoWndController() override;
    PackageInfoWndController(const PackageInfoWndController&) = delete;
    PackageInfoWndController& operator=(const PackageInfoWndController&) = delete;

    // The controller of the run, created on first use; existing() is null
    // before that.
    static PackageInfoWndController& shared();
    static PackageInfoWndController* existing();
    static void release();

    // The menus' order: the window shown (centred when it was not
    // visible), the transfer set, the window updated and brought forward.
    void showPackageInfoForTransfer(ZVTransferState* record);

    // Loads the window definition once; false when there is none.
    bool loadWindow();
    void showWindow();
    bool isVisible() const;
    void setTransfer(ZVTransferState* record);
    // The transfer shown, looked up now; null when none was set or it has gone.
    ZVTransferState* transfer() const;
    void setInfoMode(int mode) { _infoMode = mode; }
    int infoMode() const { return _infoMode; }
    void updateWindow();

    void actionDownload();
    void actionOpen();
    void actionSendToWeb();
    void actionCloseWindow();
    void actionShowDescription();
    void actionShare();
    void actionReveal();
    void actionSubscribe();
    void launchSelectedFile();
    void windowWillClose();
    void actionChooseFolder(FolderChooserPopupButton*) override {}

    ui::Form* form() const { return m_form.get(); }
    FolderChooserPopupButton& pathButton() { return _pathButton; }
    const PackageInfo& packageInfo() const { return _packageInfo; }
    // The mode of a record, by its direction and state.
    static int modeFor(const ZVTransferState& record);

private:
    void awakeFromNib();
    void updateWindowFromTransfer(ZVTransferState& record);
    void closeWindow();

    std::unique_ptr<ui::Form> m_form;
    FolderChooserPopupButton _pathButton;
    PackageInfo _packageInfo;
    bool m_hasTransfer = false;
    std::uint32_t m_torrentNumber = 0, m_transferId = 0;
    int _infoMode = 1;
};
