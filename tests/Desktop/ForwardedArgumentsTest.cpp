/*
 * Checks the message that carries one copy's command line to the copy already running. The first
 * test encodes with frames() and decodes with feed(); the second writes the bytes by hand to reach
 * input the encoder doesn't produce. On the wire a frame is a four-byte length, high byte first,
 * and then the body; a frame of length zero ends the message.
 */
#include <gtest/gtest.h>

#include "ForwardedArguments.h"

namespace ZV_UNIT_ID {

using plat::ForwardedArguments;

std::string joined(const std::vector<std::string>& frames)
{
    std::string all;
    for (const std::string& f : frames)
        all += f;
    return all;
}

// Whatever the arguments and however the bytes arrive (whole, a byte at a
// time), the running copy gets the arguments as they were sent, and no
// frame is longer than its limit.
TEST(ForwardedArgumentsTest, ArgumentsComeBackAsSentInFramesOfTheirLimit)
{
    // Longer than two full frames, so this one argument has to be split over at least three and
    // joined again.
    const std::string big(ForwardedArguments::MaxFrameBytes * 2 + 17, 'n');
    std::vector<std::string> thousands;
    for (int i = 0; i < 3000; ++i)
        thousands.push_back("/home/ann/Pictures/Holiday " + std::to_string(i) + ".jpg");
    // No arguments and one empty argument must stay distinct. The explicit length 4 keeps the zero
    // byte inside the string, which would otherwise end there.
    const std::vector<std::vector<std::string> > cases = {
        {},
        {""},
        {"/home/ann/Holiday.zelvo", "zelvo:download?http://x.test/p.zelvo"},
        {"caf\xc3\xa9", std::string("\xff\xfe\0x", 4)},
        {"a", big, "", big, "z"},
        thousands,
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        const std::vector<std::string> frames = ForwardedArguments::frames(args);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(std::string(4, '\0'), frames.back());
        for (const std::string& f : frames)
            EXPECT_LE(f.size(), 4 + ForwardedArguments::MaxFrameBytes);
        const std::string all = joined(frames);
        ForwardedArguments whole;
        EXPECT_EQ(ForwardedArguments::Complete, whole.feed(all.data(), all.size()));
        EXPECT_EQ(args, whole.arguments());
        if (all.size() < 200000) {
            ForwardedArguments bytewise;
            // Stops one byte short of the end: Complete may come only with the last byte of the
            // closing frame, neither earlier nor later.
            for (std::size_t i = 0; i + 1 < all.size(); ++i)
                ASSERT_EQ(ForwardedArguments::NeedMore, bytewise.feed(all.data() + i, 1));
            EXPECT_EQ(ForwardedArguments::Complete, bytewise.feed(all.data() + all.size() - 1, 1));
            EXPECT_EQ(args, bytewise.arguments());
        }
    }
}

// Bytes no copy of ours sends are refused and give no argument.
TEST(ForwardedArgumentsTest, MalformedMessagesAreRefused)
{
    // Puts the length before a body: 10 bytes give the header 0, 0, 0, 10.
    auto frame = [](const std::string& body) {
        std::string f(4, '\0');
        f[0] = static_cast<char>((body.size() >> 24) & 0xff);
        f[1] = static_cast<char>((body.size() >> 16) & 0xff);
        f[2] = static_cast<char>((body.size() >> 8) & 0xff);
        f[3] = static_cast<char>(body.size() & 0xff);
        return f + body;
    };
    const std::string end(4, '\0');
    // The smallest useful body: flag 0, count 1, length 1 and the letter a, so 1 + 4 + 4 + 1 = 10
    // bytes. The cases below bend one of these parts at a time.
    const std::string one = std::string("\0\0\0\0\1\0\0\0\1a", 10);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"a frame over the limit", std::string("\x00\x04\x00\x01", 4)},
        {"a huge length", std::string("\xff\xff\xff\xff garbage", 12)},
        {"a body too short for its count", frame(std::string("\0\0\0", 3)) + end},
        {"an unknown flag", frame(std::string("\2\0\0\0\0", 5)) + end},
        {"a count past the frame", frame(std::string("\0\0\0\0\2\0\0\0\1a", 10)) + end},
        {"a length past the frame", frame(std::string("\0\0\0\0\1\0\0\0\5a", 10)) + end},
        {"bytes after the last argument", frame(one + "x") + end},
        {"a continuation with nothing in it", frame(std::string("\1\0\0\0\0", 5)) + end},
        {"the end after an argument cut short", frame(std::string("\1\0\0\0\1\0\0\0\1a", 10)) + end},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForwardedArguments m;
        EXPECT_EQ(ForwardedArguments::Refused, m.feed(c.bytes.data(), c.bytes.size()));
        EXPECT_TRUE(m.arguments().empty());
        // Nothing more is taken.
        EXPECT_EQ(ForwardedArguments::Refused, m.feed(end.data(), end.size()));
    }
    ForwardedArguments ok;
    // Bytes behind the closing frame don't spoil a complete message.
    const std::string good = frame(one) + end + "ignored";
    EXPECT_EQ(ForwardedArguments::Complete, ok.feed(good.data(), good.size()));
    EXPECT_EQ(std::vector<std::string>{"a"}, ok.arguments());
}

} // namespace ZV_UNIT_ID
