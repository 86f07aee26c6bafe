#pragma once

// What a "zelvo:" link may ask of the client, once ZelvoLinkHandler has cut
// it and the user has agreed where a link would start something. The
// bridge implements it over the package opener, the channels, the composer
// and the sign-in window. Main thread only.

#include <optional>
#include <string>

namespace ui {
class Window;
}

class ZelvoLinkActions {
public:
    virtual ~ZelvoLinkActions() {}

    // Whether the engine runs and the first sign-in went out.
    virtual bool coreReady() = 0;
    // Whether the engine failed to start: a waiting link is dropped then.
    virtual bool engineFailed() = 0;
    // The window the questions are sheets on (null: none).
    virtual ui::Window* sheetParent() = 0;

    // Fetches and opens a package URL: type "URI" downloads, "STRM" and
    // "STRML" stream (STRML also opens the player).
    virtual void openPackageUrl(const std::string& url, const std::string& transType, bool fromStream) = 0;
    // Whether a package URL may be fetched at all as it is spelt (no
    // private or loopback address); *why says why not.
    virtual bool packageUrlAllowed(const std::string&, std::string*) { return true; }
    // Adds a channel with that keep count and automatic downloads off;
    // askDemographic first asks for the demographic details.
    virtual void subscribe(const std::string& url, int keep, bool askDemographic) = 0;
    // The composer, filled with an address, a subject and a message.
    virtual void compose(const std::string& address, const std::string& subject, const std::string& message) = 0;
    // The composer for publishing to a channel.
    virtual void composeForChannel(const std::string& channel, const std::string& token, const std::string& title,
                                   const std::string& desc) = 0;
    // The sign-in window, its name prefilled when one is given; the user
    // signed in stays signed in until they sign in as someone else.
    virtual void showSignIn(const std::optional<std::string>& user) = 0;
};
