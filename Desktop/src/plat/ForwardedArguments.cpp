/*
 * Carries a list of arguments over a byte stream as length-prefixed frames. frames() packs the
 * list, splitting a long argument over several frames, and ends it with a zero length. On the
 * receiving side feed() buffers chunks cut at any point, and takeFrames() consumes the whole
 * frames among them. m_continues links a split argument's pieces across frames and calls. Once the
 * status is Complete or Refused it stays so, and further input is ignored.
 */
#include "ForwardedArguments.h"

#include <cstdint>

namespace plat {

namespace {

const unsigned char ContinuesFlag = 1;

// Four bytes, highest first, whatever the machine's byte order: 300 is written as 00 00 01 2C.
void putLength(std::string& out, std::size_t n)
{
    const std::uint32_t v = static_cast<std::uint32_t>(n);
    out += static_cast<char>((v >> 24) & 0xff);
    out += static_cast<char>((v >> 16) & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
}

std::uint32_t getLength(const std::string& in, std::size_t at)
{
    // Read as unsigned, since a plain char of 0x80 or more could be sign-extended and spoil the
    // sum.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data() + at);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// A frame of these pieces; the last one goes on in the next frame.
std::string frameOf(const std::vector<std::string>& pieces, bool continues)
{
    std::string body;
    body += static_cast<char>(continues ? ContinuesFlag : 0);
    putLength(body, pieces.size());
    for (const std::string& p : pieces) {
        putLength(body, p.size());
        body += p;
    }
    // The length counts the body without its own four bytes. The single argument "ab" gives a body
    // of 1 + 4 + 4 + 2 = 11 bytes, so the frame takes 15.
    std::string frame;
    putLength(frame, body.size());
    return frame + body;
}

} // namespace

std::vector<std::string> ForwardedArguments::frames(const std::vector<std::string>& arguments)
{
    // The flag byte and the count.
    const std::size_t overhead = 1 + 4;
    std::vector<std::string> out;
    std::vector<std::string> pieces;
    std::size_t size = overhead;
    for (const std::string& a : arguments) {
        std::size_t at = 0;
        for (;;) {
            const std::size_t rest = a.size() - at;
            // An argument costs its bytes plus four for its length. An empty one still gets an
            // entry, so it is not lost on the way.
            if (size + 4 + rest <= MaxFrameBytes) {
                pieces.push_back(a.substr(at));
                size += 4 + rest;
                break;
            }
            const std::size_t room = MaxFrameBytes - size - 4;
            if (room >= 1024 || pieces.empty()) {
                // The frame is filled with the argument's head; the rest goes on.
                pieces.push_back(a.substr(at, room));
                at += room;
                out.push_back(frameOf(pieces, true));
            } else {
                out.push_back(frameOf(pieces, false));
            }
            pieces.clear();
            size = overhead;
        }
    }
    if (!pieces.empty())
        out.push_back(frameOf(pieces, false));
    // A length of zero marks the end and cannot be confused with a frame, whose body has at least
    // five bytes. An empty list is sent as this mark alone.
    out.push_back(std::string(4, '\0'));
    return out;
}

ForwardedArguments::Status ForwardedArguments::feed(const char* data, std::size_t size)
{
    if (m_status != NeedMore)
        return m_status;
    m_buffer.append(data, size);
    m_status = takeFrames();
    if (m_status != NeedMore)
        m_buffer.clear();
    // Arguments from earlier good frames are dropped too, so a refused stream leaves no partial
    // list.
    if (m_status == Refused)
        m_arguments.clear();
    return m_status;
}

ForwardedArguments::Status ForwardedArguments::takeFrames()
{
    std::size_t at = 0;
    for (;;) {
        if (m_buffer.size() - at < 4)
            break;
        const std::uint32_t length = getLength(m_buffer, at);
        // Checked before waiting for the body, so an oversized length is refused at once instead
        // of letting the buffer grow towards it.
        if (length > MaxFrameBytes)
            return Refused;   // not one of our copies
        if (length == 0)
            return m_continues ? Refused : Complete;   // an argument cut short
        // The frame is still incomplete; at stays on its length, and the next feed() starts it
        // again from there.
        if (m_buffer.size() - at - 4 < length)
            break;
        // One whole frame: [at + 4, end).
        const std::size_t end = at + 4 + length;
        std::size_t p = at + 4;
        if (end - p < 5)
            return Refused;
        const unsigned char flags = static_cast<unsigned char>(m_buffer[p]);
        if ((flags & ~ContinuesFlag) != 0)
            return Refused;
        const std::uint32_t count = getLength(m_buffer, p + 1);
        p += 5;
        if ((flags & ContinuesFlag) && count == 0)
            return Refused;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (end - p < 4)
                return Refused;
            const std::uint32_t n = getLength(m_buffer, p);
            p += 4;
            // Comparing with the bytes left, rather than adding n to p, cannot overflow however
            // large n is.
            if (end - p < n)
                return Refused;
            // Only the first piece of a frame can continue the argument left open by the previous
            // one; the others start new arguments.
            if (i == 0 && m_continues && !m_arguments.empty())
                m_arguments.back().append(m_buffer, p, n);
            else
                m_arguments.push_back(m_buffer.substr(p, n));
            p += n;
        }
        // The pieces must fill the body exactly; leftover bytes mean the count and the length
        // disagree.
        if (p != end)
            return Refused;
        m_continues = (flags & ContinuesFlag) != 0;
        at = end;
    }
    // Removes the frames already taken, so the buffer again begins at a frame's length.
    m_buffer.erase(0, at);
    return NeedMore;
}

} // namespace plat
