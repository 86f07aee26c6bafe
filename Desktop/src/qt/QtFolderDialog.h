#pragma once

#include "FolderDialog.h"

namespace ui {

// The open panel for a folder as a window-modal file dialog.
class QtFolderDialog : public FolderDialog {
public:
    void beginSheet(Window* parent, std::function<void(int code, const std::string& folder)> onEnd) override;
};

} // namespace ui
