#pragma once

#include <cstdint>
#include <ostream>
#include <string>

class ZVStanza;
class ZVXmlFormatConsts;

// A build identifier: platform letter (L, M, W), channel letter (B, C, G,
// L), an optional debug mark and a number that is never 0. Written as
// "%c%c%s %u", for example "MG 36944" or "WB(D) 12".
class ZVBuildId {
public:
    ZVBuildId();

    // ZV_OK, or -1 (logged) for a text that is not a build identifier.
    int fromString(const std::string& text);
    // The text of the child "BuildId" of the stanza; -1 when absent or bad.
    int load(const ZVStanza* stanza);
    void save(std::ostream& out, const ZVXmlFormatConsts& format) const;
    std::string toString() const;

    // Same platform and channel, and a greater number (the debug mark plays
    // no part).
    bool replaces(const ZVBuildId& other) const;

    // The running build's identifier text, a build setting.
    static std::string runningText();

    static void writeStr(std::ostream& out, const std::string& name, const std::string& value,
                         const ZVXmlFormatConsts& format);
    static void writeInt(std::ostream& out, const std::string& name, long long value,
                         const ZVXmlFormatConsts& format);

    char platform;
    char channel;
    bool debug;
    uint32_t number;
};
