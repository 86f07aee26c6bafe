/*
 * Turns an incoming link into at most one call on the actions, or into an alert that says why not.
 * receive() stores the link in m_pending and passes it to handleUrl() at once when the core is
 * ready; otherwise a single timer drives retry() until it is ready or the engine has failed.
 * handleUrl() parses, then calls the action directly or goes through ask(), whose sheet runs the
 * action later from its callback. Timers and question sheets share the m_alive flag, so a callback
 * that outlives the handler does nothing.
 */
#include "ZelvoLinkHandler.h"

#include "Alert.h"
#include "Services.h"
#include "ShellContext.h"
#include "ZelvoLink.h"
#include "ZelvoLinkActions.h"

ZelvoLinkHandler::ZelvoLinkHandler(ZelvoLinkActions& actions)
    : m_actions(actions), m_alive(std::make_shared<bool>(true))
{
}

// Clearing the flag covers a question sheet that is still open, which is not closed here; a
// waiting timer is cancelled as well.
ZelvoLinkHandler::~ZelvoLinkHandler()
{
    *m_alive = false;
    if (m_retry != 0)
        if (plat::RunLoop* loop = plat::services().runLoop)
            loop->cancel(m_retry);
}

bool ZelvoLinkHandler::isLink(const std::string& argument)
{
    if (argument.size() < 6)
        return false;
    std::string scheme = argument.substr(0, 6);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return scheme == "zelvo:";
}

void ZelvoLinkHandler::receive(const std::string& link)
{
    m_pending = link;
    if (m_actions.coreReady()) {
        // This call takes the latest link itself, so an earlier timer has nothing left to do.
        // Setting m_retry back to 0 lets a later receive() start a new one.
        if (m_retry != 0)
            if (plat::RunLoop* loop = plat::services().runLoop)
                loop->cancel(m_retry);
        m_retry = 0;
        const std::string now = m_pending;
        // Emptied before handleUrl() runs, so that a link received during that call is not wiped
        // afterwards.
        m_pending.clear();
        handleUrl(now);
        return;
    }
    if (m_retry != 0)
        return;   // the waiting retry handles the latest link
    plat::RunLoop* loop = plat::services().runLoop;
    if (loop == nullptr)
        return;
    std::shared_ptr<bool> alive = m_alive;
    m_retry = loop->after(2.0, [this, alive] {
        if (*alive)
            retry();
    });
}

void ZelvoLinkHandler::retry()
{
    // The timer has fired and its id is spent; left set, it would stop receive() from starting
    // another and keep waiting() true.
    m_retry = 0;
    if (m_pending.empty())
        return;
    if (m_actions.coreReady()) {
        const std::string now = m_pending;
        m_pending.clear();
        handleUrl(now);
        return;
    }
    // receive() does not ask this, so a link that arrives after the failure is dropped at its
    // first retry.
    if (m_actions.engineFailed()) {
        m_pending.clear();
        return;
    }
    plat::RunLoop* loop = plat::services().runLoop;
    if (loop == nullptr)
        return;
    std::shared_ptr<bool> alive = m_alive;
    m_retry = loop->after(1.0, [this, alive] {
        if (*alive)
            retry();
    });
}

void ZelvoLinkHandler::ask(const std::string& message, const std::string& informative, const std::string& button,
                           std::function<void()> onYes)
{
    ui::AlertPresenter* alerts = shellContext().alerts;
    if (alerts == nullptr)
        return;   // nobody to ask: nothing starts
    ui::AlertSpec a;
    a.style = ui::AlertSpec::Informational;
    a.messageText = message;
    a.informativeText = informative;
    a.buttons = {button, "Cancel"};
    // The answer comes after this method has returned, perhaps after the handler is gone, so the
    // callback holds its own share of the flag and does not touch this. Cancel is the second
    // button, reports 1001 and starts nothing.
    std::shared_ptr<bool> alive = m_alive;
    alerts->beginSheet(a, m_actions.sheetParent(), [alive, onYes](int code) {
        if (*alive && code == ui::AlertFirstButton)
            onYes();
    });
}

void ZelvoLinkHandler::handleUrl(const std::string& text)
{
    ZelvoLink link;
    if (!ZelvoLink::parse(text, link)) {
        refuse(text);
        return;
    }
    // The lambdas below capture this reference, which stands for the actions object and not for a
    // local, so it outlasts this method. The URL and the other texts are copied, because link is
    // gone by the time the user answers.
    ZelvoLinkActions& actions = m_actions;
    const std::string url = link.argument();
    // A package the client would refuse to fetch is refused before the
    // user is asked to agree to it, and the user is told why.
    if (link.command() == ZelvoLink::Download || link.command() == ZelvoLink::Stream ||
        link.command() == ZelvoLink::StreamL) {
        std::string why;
        if (!actions.packageUrlAllowed(url, &why)) {
            if (ui::AlertPresenter* alerts = shellContext().alerts) {
                ui::AlertSpec a;
                a.messageText = "Package Download Failed";
                a.informativeText = "Zelvo does not download this package" +
                                    (why.empty() ? std::string() : " (" + why + ")") + ":\n" + url;
                a.buttons = {"OK"};
                alerts->beginSheet(a, m_actions.sheetParent(), nullptr);
            }
            return;
        }
    }
    switch (link.command()) {
    case ZelvoLink::Download:
        ask("Download this package?", "A link asks Zelvo to download the package at:\n" + url, "Download",
            [&actions, url] { actions.openPackageUrl(url, "URI", false); });
        break;
    case ZelvoLink::Stream:
    case ZelvoLink::StreamL: {
        const std::string type = link.command() == ZelvoLink::Stream ? "STRM" : "STRML";
        ask("Play this package?", "A link asks Zelvo to download and play the package at:\n" + url, "Play",
            [&actions, url, type] { actions.openPackageUrl(url, type, true); });
        break;
    }
    case ZelvoLink::Subscribe:
        if (url.empty()) {
            refuse(text);
            break;
        }
        // A plain subscribe carries no options, so it passes a keep count of 3, equal to the fifo
        // default of subscribeTo, and no demographic question.
        ask("Subscribe to this channel?",
            "A link asks Zelvo to subscribe to the channel at:\n" + url +
                "\nIts packages are not downloaded until you turn on automatic downloads.",
            "Subscribe", [&actions, url] { actions.subscribe(url, 3, false); });
        break;
    case ZelvoLink::SubscribeTo: {
        const ZelvoLink::SubscribeToParams p = link.subscribeTo();
        if (p.url.empty()) {
            refuse(text);
            break;
        }
        // "fifo=5" gives 5 and an absent fifo gives its default 3; one that does not decode
        // becomes an empty text and so 0.
        const int keep = ZelvoLink::intValue(p.fifo ? *p.fifo : std::string());
        const bool demographic = ZelvoLink::isTrue(p.demographic);
        const std::string channel = p.url;
        ask("Subscribe to this channel?",
            "A link asks Zelvo to subscribe to the channel at:\n" + channel +
                "\nIts packages are not downloaded until you turn on automatic downloads.",
            "Subscribe", [&actions, channel, keep, demographic] { actions.subscribe(channel, keep, demographic); });
        break;
    }
    // Send, publish and login go ahead without ask(); their actions are declared as opening a
    // composer or the sign-in window, not as fetching something.
    case ZelvoLink::Send: {
        const ZelvoLink::SendParams p = link.send();
        actions.compose(p.emailAddress, p.subject, p.message);
        break;
    }
    case ZelvoLink::Publish: {
        const ZelvoLink::PublishParams p = link.publish();
        actions.composeForChannel(p.channel, p.token, p.title, p.desc);
        break;
    }
    case ZelvoLink::Login:
        actions.showSignIn(link.login().user);
        break;
    case ZelvoLink::Other:
        refuse(text);
        break;
    }
}

void ZelvoLinkHandler::refuse(const std::string& text)
{
    // A link that does nothing would leave the user waiting on a click that
    // was taken; a page may make it long, so only its start is shown.
    ui::AlertPresenter* alerts = shellContext().alerts;
    if (alerts == nullptr)
        return;
    // A text of 300 bytes is shown whole; a longer one is cut there and gets "...".
    const std::size_t shown = 300;
    ui::AlertSpec a;
    a.messageText = "Zelvo cannot open this link.";
    a.informativeText = "The link is not one Zelvo knows, or it names nothing to open:\n" +
                        (text.size() > shown ? text.substr(0, shown) + "..." : text);
    a.buttons = {"OK"};
    alerts->beginSheet(a, m_actions.sheetParent(), nullptr);
}
