/*
 * Carries a received package's notice out to the platform's notifier and its click back to the
 * file manager. notifyWithPackage makes sure the shared handler exists, packs type, torrent number
 * and file into a text context and posts it. The click returns that same text, which
 * growlNotificationWasClicked parses, looks up as the transfer's "destination" attribute and
 * reveals. The writer and the parser of the context must therefore agree on keys and layout. A
 * lock guards creating and dropping the handler, whose address the notifier's callback holds.
 */
#include "NoticeHandler.h"

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "Notifier.h"
#include "Services.h"
#include "Shell.h"
#include "TransferListsView.h"
#include "ZVAppCi.h"
#include "ZVDesktopApp.h"
#include "libZelvoController.h"

namespace {

// Guards the pointer below, not the work done through it: instance() gives up the lock on return,
// so a reference from it must not be kept across reset().
std::mutex g_noticeLock;
std::unique_ptr<NoticeHandler> g_handler;

// The click context as the notifier carries it: one "key=value" line per
// entry, the file last, since a name may hold anything but a line end.
std::map<std::string, std::string> parseContext(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first '=' splits, so "kFile=a=b.zelvo" gives the value "a=b.zelvo". A line
        // without '=' is dropped, and a repeated key keeps its last value.
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

bool parseNumber(const std::string& text, unsigned long& out)
{
    // Digits only, so signs and blanks that strtoul would accept are refused. Ten digits hold the
    // largest 32-bit number, 4294967295; 4294967296 also has ten and is left to the range check
    // below.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::strtoul(text.c_str(), nullptr, 10);
    return out <= 0xffffffffUL;
}

} // namespace

const std::vector<std::string>& NoticeHandler::notificationNames()
{
    static const std::vector<std::string> names = {"Incoming Package", "Package Received", "Package Sent"};
    return names;
}

NoticeHandler& NoticeHandler::instance()
{
    std::lock_guard<std::mutex> lock(g_noticeLock);
    if (!g_handler)
        g_handler.reset(new NoticeHandler());
    return *g_handler;
}

void NoticeHandler::reset()
{
    std::lock_guard<std::mutex> lock(g_noticeLock);
    // The callback holds a bare pointer to the handler, so an empty one replaces it before the
    // handler is destroyed.
    if (g_handler && g_handler->m_registered)
        if (plat::Notifier* n = plat::services().notifier)
            n->onClick(plat::Notifier::ClickHandler());
    g_handler.reset();
}

NoticeHandler::NoticeHandler() : m_registered(false)
{
    // Without a notification service nothing is registered and clicks never
    // arrive; posting still runs and shows nothing.
    plat::Notifier* n = plat::services().notifier;
    if (n == nullptr)
        return;
    NoticeHandler* self = this;
    // Runs inside instance() with g_noticeLock held, so registering must not lead back into
    // instance() or reset().
    n->onClick([self](const std::string& context) { self->growlNotificationWasClicked(context); });
    m_registered = true;
}

std::map<std::string, std::vector<std::string> > NoticeHandler::registrationDictionaryForGrowl() const
{
    return {{"AllNotifications", notificationNames()}, {"DefaultNotifications", notificationNames()}};
}

std::string NoticeHandler::clickContext(const std::string& file, int type, unsigned context)
{
    // A line end inside the name would start a new entry and could override kType or kContext when
    // parsed. The name "a\nb" with type 2 and context 7 becomes the lines kType=2, kContext=7 and
    // "kFile=a b".
    std::string safeFile = file;
    for (char& c : safeFile)
        if (c == '\n' || c == '\r')
            c = ' ';
    return "kType=" + std::to_string(type) + "\nkContext=" + std::to_string(context) + "\nkFile=" + safeFile;
}

void NoticeHandler::notifyWithPackage(const std::string& package, const std::shared_ptr<ZVAppImage>&,
                                      unsigned context)
{
    // Called for its effect: the click handler has to be registered before the notice can be
    // clicked.
    instance();
    plat::Notifier* n = plat::services().notifier;
    if (n == nullptr)
        return;
    const size_t slash = package.find_last_of('/');
    const std::string description = slash == std::string::npos ? package : package.substr(slash + 1);
    // The notice shows only the last path component, while the context keeps the full text. Type 2
    // is the one value the click handler acts on.
    n->post("Package Received", description, clickContext(package, 2, context));
}

void NoticeHandler::growlNotificationWasClicked(const std::string& text)
{
    const std::map<std::string, std::string> d = parseContext(text);
    libZelvoController* bridge = libZelvoController::instance();
    auto type = d.find("kType");
    auto context = d.find("kContext");
    unsigned long torNo = 0;
    if (bridge && type != d.end() && type->second == "2" && context != d.end() &&
        parseNumber(context->second, torNo)) {
        std::string destination;
        ZVDesktopApp* app = bridge->zvApp();
        ZVAppCi* ci = app ? app->GetFacade() : nullptr;
        if (ci && ci->getLocalTorrentAttribute(static_cast<uint32_t>(torNo), "destination", &destination)) {
            // The attribute's bytes may end with the zero of a C string.
            while (!destination.empty() && destination.back() == '\0')
                destination.pop_back();
            // A received file is shown in the file manager, never opened:
            // it may be a program from someone else.
            if (!destination.empty())
                if (plat::Shell* shell = plat::services().shell)
                    shell->reveal(destination);
        }
    }
    // Happens even when the context was unusable or nothing could be revealed, so a click still
    // leads to the client.
    if (bridge)
        if (TransferListsView* lists = bridge->lists())
            lists->bringMainWindowToFront();
}
