#pragma once

#include <functional>
#include <string>

namespace ui {

class Window;

// The open panel for choosing one folder, as a sheet on a window: onEnd gets
// 1 and the folder when the user chose one, 0 and "" on cancel.
class FolderDialog {
public:
    virtual ~FolderDialog() {}
    virtual void beginSheet(Window* parent, std::function<void(int code, const std::string& folder)> onEnd) = 0;
};

class FakeFolderDialog : public FolderDialog {
public:
    int opened = 0;
    std::function<void(int, const std::string&)> pending;
    void beginSheet(Window*, std::function<void(int, const std::string&)> onEnd) override
    {
        ++opened;
        pending = onEnd;
    }
    void finish(int code, const std::string& folder)
    {
        auto f = pending;
        pending = nullptr;
        if (f)
            f(code, folder);
    }
};

} // namespace ui
