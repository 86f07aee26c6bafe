/*
 * Builds the folder pop-up and reacts to a pick from it. Each change of the selected path rebuilds
 * the installed menu and puts the selection back on its first item. A pick of a listed folder goes
 * to the parent, while one from the open panel comes back through openPanelDidEnd and is stored
 * under the settings key.
 */
#include "FolderChooserPopupButton.h"

#include "FolderDialog.h"
#include "Paths.h"
#include "Services.h"
#include "UserDefaults.h"

using plat::Paths;

std::string FolderChooserPopupButton::folderForTag(int tag)
{
    switch (tag) {
    case 1: return Paths::userDir("XDG_DESKTOP_DIR", "Desktop");
    case 2: return Paths::home();
    // Programs of this desktop live in no folder a user saves into; the
    // item names the user's own Applications folder.
    case 3: return Paths::join(Paths::home(), "Applications");
    case 4: return Paths::userDir("XDG_DOCUMENTS_DIR", "Documents");
    case 5: return Paths::userDir("XDG_VIDEOS_DIR", "Movies");
    case 6: return Paths::userDir("XDG_MUSIC_DIR", "Music");
    case 7: return Paths::userDir("XDG_PICTURES_DIR", "Pictures");
    default: return std::string();
    }
}

// Overwrites the path and the key, so a setSelectedPath or setKey meant to last has to come after
// this call.
void FolderChooserPopupButton::awakeFromNib()
{
    setSelectedPath(folderForTag(1));
    _key = "kDownloadPath";
}

void FolderChooserPopupButton::setSelectedPath(const std::string& path)
{
    _selectedPath = path;
    installMenu();
}

std::vector<FolderChooserPopupButton::MenuItem> FolderChooserPopupButton::menu() const
{
    std::vector<MenuItem> items;
    // The current folder takes index 0 with tag 0, followed by a separator. With an empty path
    // both are left out and index 0 is the Desktop item.
    if (!_selectedPath.empty()) {
        items.push_back(MenuItem{0, Paths::lastComponent(_selectedPath), _selectedPath});
        items.push_back(MenuItem{-1, std::string(), std::string()});
    }
    // Indexed by tag - 1. The null at tag 2 marks the home folder, titled by its own name:
    // "/home/user" shows "user".
    static const char* const titles[] = {"Desktop", nullptr, "Applications", "Documents", "Movies", "Music",
                                         "Pictures"};
    for (int tag = 1; tag <= 7; ++tag) {
        const std::string folder = folderForTag(tag);
        const std::string title = titles[tag - 1] ? titles[tag - 1] : Paths::lastComponent(Paths::home());
        items.push_back(MenuItem{tag, title, folder});
    }
    items.push_back(MenuItem{-1, std::string(), std::string()});
    items.push_back(MenuItem{8, "Other...", std::string()});
    return items;
}

void FolderChooserPopupButton::installMenu()
{
    m_menu = menu();
    m_selectedIndex = 0;
}

void FolderChooserPopupButton::chooseFolder(int tag)
{
    if (tag == 8) {
        // The callback captures this, so the button must outlive the sheet. Without a dialog the
        // pick does nothing.
        if (m_dialog)
            m_dialog->beginSheet(m_window, [this](int code, const std::string& folder) {
                openPanelDidEnd(code, folder);
            });
        return;
    }
    // Drops separators (-1) and tags the menu does not have.
    if (tag < 0 || tag > 7)
        return;
    // Tag 0 picks the current folder again; the parent is still told.
    const std::string folder = tag == 0 ? _selectedPath : folderForTag(tag);
    setSelectedPath(folder);
    if (_parent)
        _parent->actionChooseFolder(this);
}

void FolderChooserPopupButton::openPanelDidEnd(int returnCode, const std::string& folder)
{
    if (returnCode == 0 || folder.empty()) {
        // The button shows the previous folder again.
        const std::string title = Paths::lastComponent(_selectedPath);
        // The first title match wins. With a path selected that is index 0, where installMenu put
        // the current folder, even if a usual folder has the same name.
        for (std::size_t i = 0; i < m_menu.size(); ++i)
            if (m_menu[i].tag >= 0 && m_menu[i].title == title) {
                m_selectedIndex = static_cast<int>(i);
                break;
            }
        return;
    }
    setSelectedPath(folder);
    plat::UserDefaults* d = plat::services().defaults;
    // The button has already changed by now; an empty key or an absent store only means that the
    // folder is not saved.
    if (!_key.empty() && d)
        d->setValue(_key, plat::SettingValue::text(folder));
}
