#pragma once

// A "zelvo:" link as web pages and other programs hand it to the client:
// the command between "zelvo:" and the first "?" after it, and the argument
// after that "?". Commands with parameters split the argument at "&"; each
// component that contains a known key sets that parameter to what follows
// the key. Nothing here acts on a link; the bridge decides what each
// command may do.

#include <optional>
#include <string>

class ZelvoLink {
public:
    enum Command { Download, Stream, StreamL, Subscribe, SubscribeTo, Send, Publish, Login, Other };

    // False when the text holds no "zelvo:" (any case) or no "?" after it;
    // such a link is ignored.
    static bool parse(const std::string& text, ZelvoLink& link);

    Command command() const { return m_command; }
    const std::string& commandText() const { return m_commandText; }
    // Everything after the "?", unchanged (the package or channel URL of
    // download, stream, streamL and subscribe).
    const std::string& argument() const { return m_argument; }

    // %XX escapes replaced as ASCII; none when an escape is malformed or
    // does not decode to ASCII.
    static std::optional<std::string> percentDecoded(const std::string& text);
    // The leading integer of a text (blanks, a sign, digits); 0 when it has
    // none. Clamped to the range of an int.
    static int intValue(const std::string& text);
    static bool isTrue(const std::optional<std::string>& value);

    struct SubscribeToParams {
        std::string url;                              // empty: nothing to do
        std::optional<std::string> fifo{"3"};
        std::optional<std::string> autoDownload{"true"};
        std::optional<std::string> demographic{"false"};
    };
    struct SendParams {
        // A link never names local files for the composer: "files_to_send"
        // is not read.
        std::string emailAddress, subject, message;
    };
    struct PublishParams {
        std::string token;   // as it stands, escapes kept
        std::string channel, title, desc;
    };
    struct LoginParams {
        std::optional<std::string> user;   // as it stands; none when absent
    };
    SubscribeToParams subscribeTo() const;
    SendParams send() const;
    PublishParams publish() const;
    LoginParams login() const;

private:
    Command m_command = Other;
    std::string m_commandText, m_argument;
};
