#pragma once

#include <QPointer>
#include <functional>
#include <map>

#include "PreferencesWindow.h"

class QAction;
class QActionGroup;
class QMainWindow;
class QWidget;
class QToolBar;

namespace ui {

class ImageLoader;

// The preferences window on Qt: a toolbar of checkable pane buttons (icon
// above label) over a stack that shows one pane at a time. The window is
// resized to the pane by its controller; closing it is reported.
class QtPreferencesWindow : public PreferencesWindow, private Toolbar {
public:
    explicit QtPreferencesWindow(ImageLoader* images);
    ~QtPreferencesWindow() override;

    void setTitle(const std::string& title) override;
    void show() override;
    void close() override;
    bool isVisible() const override;
    Rect frame() const override;
    void setFrame(const Rect& frame) override;
    Toolbar& toolbar() override { return *this; }
    void selectToolbarItem(const std::string& id) override;
    std::string selectedToolbarItem() const override;
    void setToolbarButtonHidden(bool) override {}
    PreferencePaneView* contentView() const override { return m_content; }
    void setContentView(PreferencePaneView* view) override;
    double contentHeight() const override;
    void setFrameAnimated(const Rect& frame) override { setFrame(frame); }
    void setMinSize(double width, double height) override;
    void center() override;
    void bringToFront() override;
    void onClose(std::function<void()> handler) override { m_close = std::move(handler); }

    QMainWindow* widget() const { return m_window; }
    QAction* toolbarAction(const std::string& id) const;
    void closed();

private:
    void addItem(const std::string& id, const std::string& label, const std::string& image,
                 std::function<void()> action) override;
    void setItemEnabled(const std::string& id, bool enabled) override;

    ImageLoader* m_images;
    QPointer<QMainWindow> m_window;
    QToolBar* m_bar;
    QActionGroup* m_group;
    // Holds the pane shown, at its top left; the panes' widgets are the panes' own.
    QWidget* m_holder;
    QWidget* m_shown = nullptr;
    std::map<std::string, QAction*> m_items;
    PreferencePaneView* m_content = nullptr;
    std::function<void()> m_close;
};

// Builds the Qt window and panes.
class QtPreferencesFactory : public PreferencesFactory {
public:
    explicit QtPreferencesFactory(ImageLoader* images) : m_images(images) {}
    std::unique_ptr<PreferencesWindow> newWindow() override;
    std::unique_ptr<GeneralPaneView> newGeneralPane() override;
    std::unique_ptr<TransfersPaneView> newTransfersPane() override;
    std::unique_ptr<StoragePaneView> newStoragePane(FolderChooserPopupButton& download,
                                                    FolderChooserPopupButton& channel) override;
    std::unique_ptr<RssPaneView> newRssPane(FolderChooserPopupButton& saveDir) override;

private:
    ImageLoader* m_images;
};

} // namespace ui
