#pragma once

#include <string>
#include <vector>

namespace ui {
class FolderDialog;
class Window;
}

class FolderChooserPopupButton;

// Told of a folder picked from the menu (not of one picked with "Other...").
class FolderChooserParent {
public:
    virtual ~FolderChooserParent() {}
    virtual void actionChooseFolder(FolderChooserPopupButton* button) = 0;
};

// A pop-up button that picks a folder: the current one, the user's usual
// folders, and "Other..." with an open panel; a folder picked there is also
// stored under the button's settings key.
class FolderChooserPopupButton {
public:
    struct MenuItem {
        int tag;              // -1 for a separator
        std::string title;
        std::string folder;   // whose icon the item shows; empty for none
    };

    void awakeFromNib();
    void setSelectedPath(const std::string& path);
    const std::string& path() const { return _selectedPath; }
    void setKey(const std::string& key) { _key = key; }
    const std::string& key() const { return _key; }
    void setParent(FolderChooserParent* parent) { _parent = parent; }
    void setWindow(ui::Window* w) { m_window = w; }
    void setFolderDialog(ui::FolderDialog* d) { m_dialog = d; }
    // Built anew on each call.
    std::vector<MenuItem> menu() const;
    // The item the button shows (an index into the menu).
    int selectedIndex() const { return m_selectedIndex; }
    const std::vector<MenuItem>& installedMenu() const { return m_menu; }
    void chooseFolder(int tag);
    void openPanelDidEnd(int returnCode, const std::string& folder);
    // The folder of a menu tag 1..7; "" for another.
    static std::string folderForTag(int tag);

private:
    void installMenu();

    std::string _selectedPath;
    std::string _key;
    FolderChooserParent* _parent = nullptr;
    ui::Window* m_window = nullptr;
    ui::FolderDialog* m_dialog = nullptr;
    std::vector<MenuItem> m_menu;
    int m_selectedIndex = 0;
};
