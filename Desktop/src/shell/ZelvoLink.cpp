/*
 * Cuts a link text into a command and a raw argument, then reads that argument into the parameters
 * of one command on request. parse() has to succeed first, as it fills the argument the readers
 * work on. Each reader hands a key list to one shared splitter and stores values by key index, so
 * the list and the code that stores must keep the same order. Splitting at "&" comes before
 * percent decoding, so an escaped "%26" stays inside its value.
 */
#include "ZelvoLink.h"

#include <climits>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

// Handles ASCII only and maps one char to one, so offsets found in a lowered text also fit the
// original; parse() relies on this.
char zelvoLinkLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string zelvoLinkLowered(std::string s)
{
    for (char& c : s)
        c = zelvoLinkLower(c);
    return s;
}

int zelvoLinkHex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = zelvoLinkLower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Calls each(key index, value) for every component of the argument that
// holds one of the keys; the first key found in a component wins.
void zelvoLinkComponents(const std::string& argument, const std::vector<const char*>& keys,
                         const std::function<void(std::size_t, const std::string&)>& each)
{
    std::size_t start = 0;
    // With "url=" as the first key, "x=1&url=abc" passes over "x=1" and then calls each(0, "abc").
    // The last component moves start to size + 1, which ends the loop.
    while (start <= argument.size()) {
        std::size_t end = argument.find('&', start);
        if (end == std::string::npos)
            end = argument.size();
        const std::string component = argument.substr(start, end - start);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            // The key may stand anywhere in the component, and the order of keys, not their order
            // in the text, decides which one is taken.
            const std::size_t at = component.find(keys[k]);
            if (at == std::string::npos)
                continue;
            each(k, component.substr(at + std::char_traits<char>::length(keys[k])));
            break;
        }
        start = end + 1;
    }
}

std::string zelvoLinkText(const std::optional<std::string>& v) { return v ? *v : std::string(); }

} // namespace

bool ZelvoLink::parse(const std::string& text, ZelvoLink& link)
{
    const std::string lowered = zelvoLinkLowered(text);
    const std::size_t scheme = lowered.find("zelvo:");
    if (scheme == std::string::npos)
        return false;
    // Six is the length of "zelvo:". In "ZELVO:SubscribeTo?url=abc" the question mark is at 17,
    // which gives the command text "SubscribeTo" and the argument "url=abc". A failed parse
    // returns before link is changed.
    const std::size_t commandStart = scheme + 6;
    const std::size_t question = text.find('?', commandStart);
    if (question == std::string::npos)
        return false;
    link.m_commandText = text.substr(commandStart, question - commandStart);
    link.m_argument = text.substr(question + 1);
    const std::string name = zelvoLinkLowered(link.m_commandText);
    static const struct {
        const char* name;
        Command command;
    } names[] = {
        {"download", Download}, {"stream", Stream},   {"streaml", StreamL}, {"subscribe", Subscribe},
        {"subscribeto", SubscribeTo}, {"send", Send}, {"publish", Publish}, {"login", Login},
    };
    // Set first because a reused link may hold an earlier command; a name missing from the table
    // still parses, as Other.
    link.m_command = Other;
    for (const auto& n : names)
        if (name == n.name)
            link.m_command = n.command;
    return true;
}

std::optional<std::string> ZelvoLink::percentDecoded(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int hi = zelvoLinkHex(text[i + 1]);
        const int lo = zelvoLinkHex(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        const int byte = hi * 16 + lo;
        // One byte above 127 voids the whole text: "%41b" gives "Ab", but "%C3" is 195 and gives
        // none.
        if (byte > 0x7f)
            return std::nullopt;
        out += static_cast<char>(byte);
        // Steps over the two digits. Decoded output is not scanned again, so "%2541" becomes
        // "%41".
        i += 2;
    }
    return out;
}

int ZelvoLink::intValue(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping in each round keeps value * 10 within a long long however many digits follow.
        // The cap is one above INT_MAX so that, once negated, it can still reach INT_MIN.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

bool ZelvoLink::isTrue(const std::optional<std::string>& value)
{
    return value && zelvoLinkLowered(*value) == "true";
}

ZelvoLink::SubscribeToParams ZelvoLink::subscribeTo() const
{
    // Starts from the defaults, which stay when a component is absent. A component that is present
    // but does not decode replaces its default with none, or with an empty url, and a repeated key
    // overwrites the earlier value.
    SubscribeToParams p;
    zelvoLinkComponents(m_argument, {"url=", "fifo=", "autodownload=", "demographic="},
                        [&p](std::size_t key, const std::string& value) {
                            const std::optional<std::string> decoded = percentDecoded(value);
                            switch (key) {
                            case 0: p.url = zelvoLinkText(decoded); break;
                            case 1: p.fifo = decoded; break;
                            case 2: p.autoDownload = decoded; break;
                            default: p.demographic = decoded; break;
                            }
                        });
    return p;
}

ZelvoLink::SendParams ZelvoLink::send() const
{
    SendParams p;
    // "files_to_send=" stays among the keys so that its component cannot
    // set another parameter, but its value is dropped.
    zelvoLinkComponents(m_argument, {"email_address=", "subject=", "message=", "files_to_send="},
                        [&p](std::size_t key, const std::string& value) {
                            // Text that does not decode becomes empty, the same as an absent
                            // component.
                            const std::string decoded = zelvoLinkText(percentDecoded(value));
                            switch (key) {
                            case 0: p.emailAddress = decoded; break;
                            case 1: p.subject = decoded; break;
                            case 2: p.message = decoded; break;
                            default: break;
                            }
                        });
    return p;
}

ZelvoLink::PublishParams ZelvoLink::publish() const
{
    PublishParams p;
    zelvoLinkComponents(m_argument, {"token=", "channel=", "title=", "desc="},
                        [&p](std::size_t key, const std::string& value) {
                            switch (key) {
                            // The token skips decoding: "a%20b" stays as it is, while the same
                            // text as a title becomes "a b".
                            case 0: p.token = value; break;
                            case 1: p.channel = zelvoLinkText(percentDecoded(value)); break;
                            case 2: p.title = zelvoLinkText(percentDecoded(value)); break;
                            default: p.desc = zelvoLinkText(percentDecoded(value)); break;
                            }
                        });
    return p;
}

ZelvoLink::LoginParams ZelvoLink::login() const
{
    LoginParams p;
    zelvoLinkComponents(m_argument, {"user=", "pass="}, [&p](std::size_t key, const std::string& value) {
        // Only the name is kept; a value found under "pass=" is dropped, as LoginParams has no
        // member for it.
        if (key == 0)
            p.user = value;
    });
    return p;
}
