/*
 * Turns start at login on and off by writing or removing one desktop entry in the user's autostart
 * directory. The entry's presence is the whole state: nothing is cached, and isEnabled() looks at
 * the disk on each call without reading the contents.
 */
#include "Autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "Paths.h"

namespace plat {

Autostart::Autostart(const std::string& name, const std::string& displayName, const std::string& command)
    : m_name(name), m_displayName(displayName), m_command(command)
{
}

std::string Autostart::entryPath() const
{
    return Paths::join(Paths::join(Paths::configHome(), "autostart"), m_name + ".desktop");
}

bool Autostart::isEnabled() const
{
    return access(entryPath().c_str(), F_OK) == 0;
}

// Wraps the whole text as one argument, so it must be a program path without options. For example,
// /opt/My 50% App/run becomes "/opt/My 50%% App/run". Line breaks are dropped, since one would end
// the Exec line.
std::string Autostart::quoteExecArgument(const std::string& arg)
{
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        // A "%" would be taken for a field code.
        if (c == '%')
            out += '%';
        if (c == '\n' || c == '\r')
            continue;
        out += c;
    }
    return out + "\"";
}

bool Autostart::enable(bool hidden)
{
    const std::string dir = Paths::join(Paths::configHome(), "autostart");
    // The results are ignored because the directories usually exist already; a real failure shows
    // when the temporary file cannot be opened.
    mkdir(Paths::configHome().c_str(), 0700);
    mkdir(dir.c_str(), 0755);
    const std::string tmp = entryPath() + ".tmp";
    {
        std::ofstream out(tmp.c_str(), std::ios::trunc);
        if (!out)
            return false;
        std::string name = m_displayName;
        // A line break in the name would start a new line of the entry, so it becomes a blank.
        for (char& c : name)
            if (c == '\n' || c == '\r')
                c = ' ';
        out << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec="
            << quoteExecArgument(m_command) << (hidden ? " --hidden" : "")
            << "\nX-GNOME-Autostart-enabled=true\n";
        if (!out.flush())
            return false;
    }
    return std::rename(tmp.c_str(), entryPath().c_str()) == 0;
}

bool Autostart::disable()
{
    // Succeeds too when there was no entry to remove.
    return unlink(entryPath().c_str()) == 0 || !isEnabled();
}

} // namespace plat
