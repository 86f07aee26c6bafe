#pragma once

#include <string>

namespace plat {

// The desktop's handling of files and addresses.
class Shell {
public:
    virtual ~Shell() {}
    // In the default browser; false when nothing could take it.
    virtual bool openUrl(const std::string& url) = 0;
    // In the application the desktop associates with it.
    virtual bool openFile(const std::string& path) = 0;
    // Shows the file selected in the file manager.
    virtual bool reveal(const std::string& path) = 0;
    // The file's type as a MIME type ("inode/directory" for a folder); empty
    // when it cannot be told.
    virtual std::string fileKind(const std::string& path) = 0;
    // Into the desktop's trash (the freedesktop.org trash); true when the
    // file is there or did not exist.
    virtual bool trash(const std::string& path) = 0;
    // The system beep.
    virtual void beep() = 0;
};

} // namespace plat
