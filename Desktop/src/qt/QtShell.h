#pragma once

#include <string>

#include "Shell.h"

namespace plat {

// Files and addresses through the desktop: QDesktopServices, the file
// manager's D-Bus interface and the MIME database.
class QtShell : public Shell {
public:
    bool openUrl(const std::string& url) override;
    bool openFile(const std::string& path) override;
    bool reveal(const std::string& path) override;
    std::string fileKind(const std::string& path) override;
    bool trash(const std::string& path) override;
    void beep() override;
    // Addresses come from pages and messages: only these schemes are handed
    // to the desktop, never file: or a scheme that starts a program.
    static bool isOpenableUrl(const std::string& url);
};

} // namespace plat
