#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace plat {

// What a later copy of the application hands the running one: its
// arguments (files and links), which may run to megabytes, in frames.
// A frame is its body's length (4 bytes, big-endian), then the body: a
// flag byte (1: the last argument goes on in the next frame), a count
// (4 bytes) and each argument as its length (4 bytes) and its bytes, as
// the system gave them (a file name need not be UTF-8). A frame of length
// 0 ends the message.
class ForwardedArguments {
public:
    // The most one frame's body holds.
    static const std::size_t MaxFrameBytes = 256 * 1024;

    // The frames for these arguments, the end last.
    static std::vector<std::string> frames(const std::vector<std::string>& arguments);

    enum Status { NeedMore, Complete, Refused };
    // Takes the bytes that arrived. Complete once the end came (what
    // follows it is not looked at); Refused for bytes no copy of ours
    // sends, after which nothing more is taken.
    Status feed(const char* data, std::size_t size);
    Status status() const { return m_status; }
    // Every argument, once Complete.
    const std::vector<std::string>& arguments() const { return m_arguments; }

private:
    Status takeFrames();

    std::string m_buffer;
    std::vector<std::string> m_arguments;
    bool m_continues = false;
    Status m_status = NeedMore;
};

} // namespace plat
