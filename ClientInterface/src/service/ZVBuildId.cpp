/*
 * Parses, prints and compares build identifiers. load takes the text out of a stanza and
 * fromString turns it into the four public fields, accepting either letter case and storing
 * capitals. toString writes those fields back as text, and save puts that text in a BuildId
 * element, the same name load looks for.
 */
#include "ZVBuildId.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "ZVLog.h"
#include "ZVStanza.h"
#include "ZVXmlFormatConsts.h"
#include "ZVXmppSessionBoundaryProtocol.h"

ZVBuildId::ZVBuildId() : platform(0), channel(0), debug(false), number(0) {}

int ZVBuildId::fromString(const std::string& text)
{
    const auto bad = [&]() {
        ZVLOG_OBJ_ERROR(this, "Invaild build id: %s", text.c_str());
        return -1;
    };
    if (text.size() < 2)
        return bad();
    const char p = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
    if (p != 'L' && p != 'M' && p != 'W')
        return bad();
    if (c != 'B' && c != 'C' && c != 'G' && c != 'L')
        return bad();
    size_t i = 2;
    bool d = false;
    // The mark counts only as the whole "(D)", in either case. "WB(D) 12" sets d and moves i to 5,
    // where the blank is skipped and 12 is read; "WB(D 12" is refused because no digit stands at i
    // = 2.
    if (text.size() >= 5 && text[2] == '(' && std::toupper(static_cast<unsigned char>(text[3])) == 'D' &&
        text[4] == ')') {
        d = true;
        i = 5;
    }
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    // Leading digits as atoi reads them; a number beyond 32 bits is no
    // build of ours.
    unsigned long long n = 0;
    size_t digits = 0;
    // The limit is tested before each digit, so n cannot overflow its 64 bits: with 4294967296 the
    // last digit takes n past the limit, the loop stops and the check below refuses the text.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && n <= 0xFFFFFFFFull) {
        n = n * 10 + static_cast<unsigned>(text[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0 || n == 0 || n > 0xFFFFFFFFull)
        return bad();
    // The fields change only after every check has passed, so a refused text leaves the previous
    // identifier in place.
    platform = p;
    channel = c;
    debug = d;
    number = static_cast<uint32_t>(n);
    return 0;
}

int ZVBuildId::load(const ZVStanza* stanza)
{
    if (stanza == nullptr)
        return -1;
    const std::string& text = stanza->findStanzaText("BuildId");
    if (text.empty())
        return -1;
    return fromString(text);
}

std::string ZVBuildId::toString() const
{
    char buf[48];
    // A default-constructed object gives an empty string, because its zero platform ends the text
    // at once.
    std::snprintf(buf, sizeof buf, "%c%c%s %u", platform, channel, debug ? "(D)" : "", number);
    return buf;
}

void ZVBuildId::save(std::ostream& out, const ZVXmlFormatConsts& format) const
{
    writeStr(out, "BuildId", toString(), format);
}

bool ZVBuildId::replaces(const ZVBuildId& other) const
{
    // MG 36944 replaces MG(D) 36000 but not WG 12, and an equal number replaces nothing.
    return number != 0 && platform == other.platform && channel == other.channel && number > other.number;
}

std::string ZVBuildId::runningText() { return ZVXmppSessionBoundaryProtocol::buildIdText(); }

void ZVBuildId::writeStr(std::ostream& out, const std::string& name, const std::string& value,
                         const ZVXmlFormatConsts& format)
{
    out << format.indent << "<" << name << ">" << value << "</" << name << ">" << format.newline;
}

void ZVBuildId::writeInt(std::ostream& out, const std::string& name, long long value, const ZVXmlFormatConsts& format)
{
    out << format.indent << "<" << name << ">" << value << "</" << name << ">" << format.newline;
}
