/*
 * Stands in for the desktop shell so that a test opens, reveals and trashes nothing real. A
 * request is recorded before the preset answer is returned, so a call told to fail still shows in
 * its list.
 */
#pragma once

#include <string>
#include <vector>

#include "Shell.h"

namespace plat {

// Records what was asked; answers with `succeeds`.
class FakeShell : public Shell {
public:
    bool succeeds = true;
    std::vector<std::string> opened;    // "url:<u>" or "file:<p>"
    std::vector<std::string> revealed;
    std::vector<std::string> trashed;
    int beeps = 0;

    bool openUrl(const std::string& url) override { opened.push_back("url:" + url); return succeeds; }
    bool openFile(const std::string& path) override { opened.push_back("file:" + path); return succeeds; }
    bool reveal(const std::string& path) override { revealed.push_back(path); return succeeds; }
    std::string fileKind(const std::string&) override { return std::string(); }
    bool trash(const std::string& path) override { trashed.push_back(path); return succeeds; }
    void beep() override { ++beeps; }
};

} // namespace plat
