#pragma once

// Receives "zelvo:" links (from the command line, the single-instance
// forwarding or the desktop's scheme handler) and acts on them through
// ZelvoLinkActions. A link that would download, stream or subscribe is
// first put to the user as a question naming its URL. A link that arrives
// before the engine is ready waits: only the latest waiting link is handled,
// first after 2 s and then every second, and none once the engine failed
// to start. Main thread only.

#include <memory>
#include <string>

#include "RunLoop.h"

class ZelvoLink;
class ZelvoLinkActions;

class ZelvoLinkHandler {
public:
    explicit ZelvoLinkHandler(ZelvoLinkActions& actions);
    ~ZelvoLinkHandler();
    ZelvoLinkHandler(const ZelvoLinkHandler&) = delete;
    ZelvoLinkHandler& operator=(const ZelvoLinkHandler&) = delete;

    // Whether a command-line argument is a link rather than a file.
    static bool isLink(const std::string& argument);

    // Takes a link as the pending one and handles it now or once the
    // engine is ready.
    void receive(const std::string& link);
    // Acts on a link at once (handleUrl:); text that is no link is ignored.
    void handleUrl(const std::string& link);
    const std::string& pendingLink() const { return m_pending; }
    bool waiting() const { return m_retry != 0; }

private:
    void retry();
    // The user is told that the link opens nothing.
    void refuse(const std::string& text);
    void ask(const std::string& message, const std::string& informative, const std::string& button,
             std::function<void()> onYes);

    ZelvoLinkActions& m_actions;
    std::string m_pending;
    plat::RunLoop::TimerId m_retry = 0;
    std::shared_ptr<bool> m_alive;
};
