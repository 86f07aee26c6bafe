#pragma once

#include <string>
#include <vector>

namespace plat {

// The user's folders after the XDG base-directory rules: each variable when
// it holds an absolute path, else its documented default under the home
// folder. A test points HOME and the XDG variables at a folder of its own.
class Paths {
public:
    static std::string home();
    static std::string dataHome();      // XDG_DATA_HOME or ~/.local/share
    static std::string configHome();    // XDG_CONFIG_HOME or ~/.config
    static std::string runtimeDir();    // XDG_RUNTIME_DIR or the temporary folder
    static std::string tempDir();       // TMPDIR or /tmp
    // A folder of the user's XDG user-dirs file (key "XDG_DESKTOP_DIR" ...),
    // or home + fallback when the file does not name it.
    static std::string userDir(const std::string& key, const std::string& fallback);
    // The application's data folder: dataHome + "/Zelvo", or the folder
    // the user named at start (empty: the default again).
    static std::string applicationSupport();
    static void setApplicationSupport(const std::string& folder);
    // Joins a and b with one "/" (b alone when a is empty).
    static std::string join(const std::string& a, const std::string& b);
    // The last component of path, trailing "/" ignored ("" for "/").
    static std::string lastComponent(const std::string& path);
    // path without its last component ("/" for "/a", "" for "a").
    static std::string parent(const std::string& path);
    // path as the process names it from anywhere: a relative path is joined
    // to the working folder, "." and ".." steps taken out (the working
    // folder holds no links, so that is where the system would go); an
    // absolute or empty path comes back unchanged. A path handed on, to the
    // engine or to the copy already running, must not depend on where this
    // process was started.
    static std::string absolute(const std::string& path);
    // Whether a command-line argument is a link ("zelvo:...", "http://...")
    // rather than a file: a scheme before the first ":" and no file of
    // that name here.
    static bool isLink(const std::string& argument);
    // The extension after the last "." of the last component, "" without.
    static std::string extension(const std::string& path);
};

} // namespace plat
