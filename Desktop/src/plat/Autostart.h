#pragma once

#include <string>

namespace plat {

// Starting the application at login: an XDG autostart entry
// (configHome/autostart/<name>.desktop).
class Autostart {
public:
    // name: the entry's file name without ".desktop"; command: the program.
    Autostart(const std::string& name, const std::string& displayName, const std::string& command);
    bool isEnabled() const;
    // hidden: start without showing a window (the program gets "--hidden").
    bool enable(bool hidden);
    bool disable();
    std::string entryPath() const;
    // Exec values are quoted by the desktop-entry rules, so a program path
    // with blanks or quotes starts that program and nothing else.
    static std::string quoteExecArgument(const std::string& arg);

private:
    std::string m_name;
    std::string m_displayName;
    std::string m_command;
};

} // namespace plat
