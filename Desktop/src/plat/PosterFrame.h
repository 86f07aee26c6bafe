#pragma once

// A movie's first frame as a PNG image, made by Debian's ffmpegthumbnailer.
// The movie's path reaches the tool as one argument of its own (no shell
// reads it); the tool writes into a folder of this call's own that only
// this user can enter, and is killed when it runs past the time-out. Any
// failure (no tool, not a movie, killed) gives no image. Any thread.

#include <string>

namespace plat {

class PosterFrame {
public:
    // The program run (looked up in PATH when it holds no "/") and the
    // time it may take; the tests change them.
    static std::string program;
    static int timeoutMs;

    // The PNG bytes of the first frame; false with nothing when there is none.
    static bool extract(const std::string& moviePath, std::string& png);
};

} // namespace plat
