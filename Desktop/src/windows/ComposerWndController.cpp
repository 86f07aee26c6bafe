/*
 * Holds the contents of a package being composed and sends it. The showWindow methods fill the
 * public fields and call the host's fieldsChanged(), which tells it that they have new values.
 * Whenever the files change through these methods, calculatePackageSize() drops missing paths,
 * stores the total and updates the size text and the suggested name through the main loop.
 * actionSend() goes by way of the captcha sheet if the node is not verified, then
 * completeActionSend() checks the fields and calls the bridge. One composer exists in g_composer
 * at a time; callbacks that may arrive late test m_alive before they touch it.
 */
#include "ComposerWndController.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <boost/regex.hpp>

#include "Dialogs.h"
#include "NotificationCenter.h"
#include "Paths.h"
#include "RunLoop.h"
#include "Services.h"
#include "StringFormatter.h"
#include "UserDefaults.h"
#include "Utilities.h"
#include "ZVCiCalls.h"
#include "ZVDesktopApp.h"
#include "ZVTransferState.h"
#include "ZVUtil.h"
#include "libZelvoController.h"

namespace {

// Owns the current composer. Replacing or resetting it invalidates references and pointers handed
// out earlier by instance() and current().
std::unique_ptr<ComposerWndController> g_composer;
// The size of the last calculation; it outlives the composer.
std::uint64_t g_composerPackageSize = 0;

// Applied to a copy when the package is sent; the message field itself is not shortened.
const std::size_t kComposerMessageLimit = 2600;
const std::size_t kComposerNameLimit = 64;

std::string composerSetting(const char* key)
{
    plat::UserDefaults* d = plat::services().defaults;
    return d ? d->stringForKey(key) : std::string();
}

ZVCiCalls* composerCalls()
{
    libZelvoController* b = libZelvoController::instance();
    return b ? b->zvci() : nullptr;
}

bool composerPathExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Empty entries are kept: "ann, bob," gives "ann", "bob" and an empty one, and an empty text gives
// a single empty entry. The caller has to skip them.
std::vector<std::string> splitAtCommas(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // The blanks after a comma belong to no address.
        std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t first = entry.find_first_not_of(" \t");
        entry = first == std::string::npos ? std::string() : entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
        out.push_back(entry);
        if (comma == std::string::npos)
            return out;
        start = comma + 1;
    }
}

// The characters a name may not hold at its ends while it is typed.
const char kComposerNameStrip[] = "<>:\"/\\|";

} // namespace

void ComposerHost::openForwarded(const ZVTransferState& record)
{
    ComposerWndController::instance(*this).showWindowForwarded(record);
}

// Starts a new composer on each call and destroys the previous one with its draft, without asking.
// Use current() to reach the one that is open, or instanceForLink() to ask first.
ComposerWndController& ComposerWndController::instance(ComposerHost& host)
{
    g_composer.reset(new ComposerWndController(host));
    return *g_composer;
}

// Returns null when there is a draft and the user keeps it, or when no question was supplied to
// ask; the draft then stays as it is. The host is brought forward first, so that the question
// appears with the draft it is about.
ComposerWndController* ComposerWndController::instanceForLink(ComposerHost& host,
                                                              const std::function<bool()>& discardDraft)
{
    if (g_composer && g_composer->hasDraft()) {
        g_composer->m_host.bringForward();
        if (!discardDraft || !discardDraft())
            return nullptr;
    }
    return &instance(host);
}

// Counts just what a user would lose. The send type, the channel and its token are not content and
// do not make a draft.
bool ComposerWndController::hasDraft() const
{
    return !files.empty() || !name.empty() || !description.empty() || !recipients.empty() || !subject.empty() ||
           !message.empty() || !password.empty();
}

ComposerWndController* ComposerWndController::current() { return g_composer.get(); }

void ComposerWndController::release() { g_composer.reset(); }

ComposerWndController::ComposerWndController(ComposerHost& host)
    : m_host(host), m_alive(std::make_shared<bool>(true)), m_emailObserver(0)
{
    // The sender-identity window changed the sender line's values.
    m_emailObserver = plat::NotificationCenter::defaultCenter().addObserver(
        libZelvoController::EmailChange, [this](const plat::SettingValue&) {
            updateEmailLink();
            m_host.fieldsChanged();
        });
}

ComposerWndController::~ComposerWndController()
{
    // The observer's callback holds this and would otherwise run on a destroyed composer.
    plat::NotificationCenter::defaultCenter().removeObserver(m_emailObserver);
}

std::uint64_t ComposerWndController::packageSize() { return g_composerPackageSize; }
void ComposerWndController::setPackageSize(std::uint64_t bytes) { g_composerPackageSize = bytes; }

// Does not empty the files or the texts, so the other show methods can fill them before or after
// calling it. The limits are read before the size is calculated, because an empty package shows
// the limit as its size text.
void ComposerWndController::showWindowEmpty()
{
    forwardID = 0;
    hasPassword = false;
    password.clear();
    filesEditable = true;
    getSubLimits();
    calculatePackageSize();
    updateEmailLink();
    m_host.fieldsChanged();
}

void ComposerWndController::showWindowWithFiles(const std::vector<std::string>& paths)
{
    // Added before showWindowEmpty(), which measures the files already in the list.
    for (const std::string& p : paths)
        files.push_back(plat::Paths::absolute(p));
    showWindowEmpty();
}

void ComposerWndController::showWindowWithFiles(const std::vector<std::string>& paths, const std::string& to,
                                                const std::string& subj, const std::string& msg)
{
    showWindowWithFiles(paths);
    recipients = to;
    subject = subj;
    // The text is appended to what the message already holds, while the recipients and the subject
    // are replaced.
    message += msg;
    m_host.fieldsChanged();
}

void ComposerWndController::showWindowForChannel(const std::string& channelName, const std::string& token,
                                                 const std::string& title, const std::string& desc)
{
    // The channel has to be known before the type changes, since setSendType(Upload) builds the
    // sender line from it.
    pubtoken = token;
    channel = channelName;
    showWindowEmpty();
    setSendType(Upload);
    // Set after the type: for an upload, the size update that may still be waiting in the main
    // loop leaves the name alone.
    name = title;
    description += desc;
    m_host.fieldsChanged();
}

// A transfer with m_bitTorrent set is suspended and its files become an ordinary, editable
// package. Any other one keeps its number in forwardID, which locks the file list and makes
// sending go through forwardPackage().
void ComposerWndController::showWindowForwarded(const ZVTransferState& record)
{
    ZVCiCalls* ci = composerCalls();
    if (record.m_bitTorrent) {
        // A plain download's files are packaged anew.
        if (ci)
            ci->suspendTransfer(record.m_torrentNumber);
        forwardID = 0;
    } else {
        forwardID = record.m_torrentNumber;
    }
    for (const auto& f : record.m_files)
        files.push_back(ZVDesktopApp::ToUtf8(f.GetFullPath().wstring()));
    filesEditable = forwardID == 0;
    // The record's size is multiplied by 1024 to get bytes, so 2048 becomes 2097152. The cast
    // comes first, so that the product is calculated in 64 bits.
    sizeField = StringFormatter::formatSize(std::to_string(static_cast<std::uint64_t>(record.m_size) * 1024).c_str());
    name = ZVDesktopApp::ToUtf8(record.m_packageName);
    // The library is asked about a password just for a package that is forwarded as it is; one
    // packaged anew starts without.
    hasPassword = forwardID != 0 && ci && ci->isPassword(forwardID) == -10250;
    updateEmailLink();
    getSubLimits();
    m_host.fieldsChanged();
}

void ComposerWndController::setSendType(int type)
{
    // A type outside the range from SendEmail to Upload is ignored and the current one stays.
    if (type < SendEmail || type > Upload)
        return;
    sendType = type;
    if (type == Upload)
        updateEmailLink();
    m_host.fieldsChanged();
}

void ComposerWndController::addFile(const std::string& path)
{
    files.push_back(plat::Paths::absolute(path));
    calculatePackageSize();
}

// Sets the defaults first, so that a missing bridge or an empty parameter leaves usable limits: 25
// recipients, 1024 MB and no password.
void ComposerWndController::getSubLimits()
{
    maxEmail = 25;
    maxPackage = 1024;
    allowPass = false;
    ZVCiCalls* ci = composerCalls();
    if (!ci)
        return;
    const std::string recipientsLimit = ci->getSubscriptionParam("maxEmailRecipients");
    if (!recipientsLimit.empty()) {
        const long v = std::strtol(recipientsLimit.c_str(), nullptr, 10);
        // A text that is no number reads as 0, and 0 or less falls back to 25; "100" gives 100.
        maxEmail = v <= 0 ? 25 : static_cast<std::uint32_t>(std::min<long>(v, UINT32_MAX));
    }
    const std::string sizeLimit = ci->getSubscriptionParam("maxPackageSize");
    if (!sizeLimit.empty()) {
        boost::smatch m;
        unsigned long long v = 0;
        // strtoull alone would accept the leading digits of a longer text and wrap a negative
        // number round to a huge one, so the whole text is matched first.
        if (boost::regex_match(sizeLimit, m, ZV_numRegEx)) {
            // strtoull sets errno on overflow but does not clear it, so an old error would look
            // like a new one.
            errno = 0;
            v = std::strtoull(sizeLimit.c_str(), nullptr, 10);
            if (errno != 0)
                v = 0;
        }
        // The parameter is in bytes and the limit in megabytes: "2147483648" gives 2048. Zero, an
        // unmatched text and an overflow all give 1024, and the upper bound keeps the result
        // within the signed type.
        maxPackage = v == 0 ? 1024 : static_cast<std::int32_t>(std::min<unsigned long long>(v / 1048576, INT32_MAX));
    }
    // The service writes the word in lower case; any text holding it allows.
    allowPass = ci->getSubscriptionParam("allowPassword").find("true") != std::string::npos;
}

// With nothing to measure, shows the limit instead: 1024 gives "Up to 1GB" and 1536 gives "Up to
// 1.5GB". The decimal is left out for whole gigabytes.
std::string ComposerWndController::sizeText(std::uint64_t size, std::int32_t limitMB)
{
    char text[64];
    if (size == 0) {
        const double gb = limitMB / 1024.0;
        std::snprintf(text, sizeof text, limitMB % 1024 == 0 ? "Up to %.0fGB" : "Up to %.1fGB", gb);
        return text;
    }
    return StringFormatter::formatSize(std::to_string(size).c_str());
}

// Drops the paths that stat cannot reach, for instance files deleted since they were added. The
// others keep their order.
void ComposerWndController::removeUnsafeFiles()
{
    files.erase(std::remove_if(files.begin(), files.end(), [](const std::string& p) { return !composerPathExists(p); }),
                files.end());
}

void ComposerWndController::calculatePackageSize()
{
    // Must come first, so that the total and the name suggested from the file count cover just the
    // files that are still there.
    removeUnsafeFiles();
    const long long size = libZelvoController::getPackageSize(files);
    g_composerPackageSize = static_cast<std::uint64_t>(size);
    const std::string text = sizeText(g_composerPackageSize, maxPackage);
    // The update is posted and may run after this composer has been replaced. The weak pointer
    // then fails to lock and the update is skipped; the text is captured by value for the same
    // reason.
    std::weak_ptr<bool> alive = m_alive;
    if (plat::RunLoop* loop = plat::services().runLoop)
        loop->postToMain([this, alive, text] {
            if (alive.lock())
                updateSizeField(text);
        });
    else
        updateSizeField(text);
}

// Also suggests the package name, except for uploads, which keep their title. A single file such
// as "/tmp/photo.jpg" suggests "photo.jpg", and several files suggest nothing; neither touches a
// name the user has typed. With no files left, even a typed name is cleared.
void ComposerWndController::updateSizeField(const std::string& text)
{
    sizeField = text;
    if (sendType != Upload) {
        if (files.empty())
            name.clear();
        else if (files.size() == 1 && !userHasChangedTitle)
            name = plat::Paths::lastComponent(files.front());
        else if (files.size() > 1 && !userHasChangedTitle)
            name.clear();
    }
    m_host.fieldsChanged();
}

// Cuts the name to the limit, then strips the listed characters from both ends, so "<a/b>" becomes
// "a/b". One in the middle stays while the user types, and completeActionSend() checks the name
// again.
void ComposerWndController::nameTyped(const std::string& text)
{
    std::string t = text;
    const bool tooLong = t.size() > kComposerNameLimit;
    if (tooLong)
        t.resize(kComposerNameLimit);
    // From here on updateSizeField() no longer replaces the name with a file's name.
    userHasChangedTitle = true;
    if (t.find_first_of(kComposerNameStrip) != std::string::npos) {
        Dialogs::dialogsinvalidCharacters(m_host.window());
        const std::size_t first = t.find_first_not_of(kComposerNameStrip);
        // Nothing but stripped characters was typed, so there is no first character to cut from.
        if (first == std::string::npos)
            t.clear();
        else
            t = t.substr(first, t.find_last_not_of(kComposerNameStrip) - first + 1);
    }
    name = t;
    if (tooLong)
        m_host.beep();
    m_host.fieldsChanged();
}

void ComposerWndController::updateEmailLink()
{
    if (sendType == Upload) {
        senderLine = channel;
        return;
    }
    const std::string address = composerSetting("kEmailAddress");
    senderLine = address.empty() ? "[ Click to enter your email address ]"
                                 : composerSetting("kEmailName") + " (" + address + ")";
}

void ComposerWndController::actionClear()
{
    files.clear();
    sizeField.clear();
    recipients.clear();
    name.clear();
    subject.clear();
    description.clear();
    message.clear();
    // Runs after the files are cleared, so the stored size becomes that of an empty list and the
    // size text is renewed.
    calculatePackageSize();
    hasPassword = false;
    password.clear();
    m_host.fieldsChanged();
}

// Two different entries change nothing, so an earlier password stays in force. Two empty ones
// match and remove the password.
bool ComposerWndController::setPasswordFields(const std::string& first, const std::string& second)
{
    if (first != second) {
        Dialogs::passwordsMustMatch();
        return false;
    }
    password = first;
    hasPassword = !first.empty();
    m_host.fieldsChanged();
    return true;
}

void ComposerWndController::actionSend()
{
    libZelvoController* b = libZelvoController::instance();
    ZVDesktopApp* app = b ? b->zvApp() : nullptr;
    if (app && app->IsNodeVerified()) {
        completeActionSend();
        return;
    }
    // The user may take long over the captcha, and the composer can be gone by the time the answer
    // comes.
    std::weak_ptr<bool> alive = m_alive;
    m_host.beginCaptchaSheet([this, alive](int code) {
        // The sheet ends with 1 for success; a cancel leaves the draft unsent and unchanged.
        if (!alive.lock() || code != 1)
            return;
        libZelvoController* bridge = libZelvoController::instance();
        if (bridge && bridge->zvApp())
            bridge->zvApp()->SetNodeVerified(true);
        completeActionSend();
    });
}

// Fits a picture into 100 by 75, keeps its proportions and centres it. A 300 by 600 picture is
// taller than the 0.75 ratio, so its height becomes 75, its width 37 and its left edge 31. One of
// 200 by 100 gets the full width, a height of 50 and a top offset of 12. Whole-number arithmetic
// rounds the halves down, and a size without area gets the whole box.
ui::Rect ComposerWndController::thumbnailRect(double w, double h)
{
    if (w <= 0 || h <= 0)
        return ui::Rect(0, 0, 100, 75);
    if (h / w > 0.75) {
        const int tw = static_cast<int>(w / h * 75);
        return ui::Rect((100 - tw) / 2, 0, tw, 75);
    }
    const int th = static_cast<int>(h / w * 100);
    return ui::Rect(0, (75 - th) / 2, 100, th);
}

// The first image or video in list order decides, even if its thumbnail comes back empty; later
// files are not tried. Without either the result is empty.
std::string ComposerWndController::makeThumbnail() const
{
    for (const auto& f : files) {
        if (isImage(f))
            return m_host.renderThumbnail(f, false);
        if (isVideo(f))
            return m_host.renderThumbnail(f, true);
    }
    return std::string();
}

// Runs the checks in turn and stops at the first that fails, after showing a dialog or the
// sender-identity window. Nothing has been handed to the bridge by then and the fields keep their
// contents, so the user can correct them and send again.
void ComposerWndController::completeActionSend()
{
    std::vector<std::string> to;
    const std::string msg = message.substr(0, kComposerMessageLimit);
    const std::vector<std::string> entries = splitAtCommas(recipients);
    ui::Window* w = m_host.window();

    if (!libZelvoController::isNetReachable() || !libZelvoController::isLoggedIn()) {
        Dialogs::dialogOffline();
        return;
    }
    const std::string address = composerSetting("kEmailAddress");
    if (address.empty() || composerSetting("kEmailName").empty()) {
        m_host.showSenderIdentity();
        return;
    }
    if (!isValidEmail(address)) {
        Dialogs::dialogsInvalidEmailAddress(address);
        return;
    }
    if (containsForbiddenCharacter(name)) {
        Dialogs::dialogGenericError(std::string("The package name may not contain any of these characters: < > : ") +
                                    "\"" + " \\ | ? or begin or end with a .");
        return;
    }
    // Compares bytes with megabytes in 64 bits: a limit of 1024 allows exactly 1073741824 bytes,
    // and one more is refused. The stored total from the last calculation is used; the files are
    // not measured again here.
    if (g_composerPackageSize > static_cast<std::uint64_t>(maxPackage) * 1048576ull) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%.1fGB", maxPackage / 1024.0);
        Dialogs::dialogsPackageToLarge(w, limit);
        return;
    }
    if (name.empty()) {
        Dialogs::dialogGenericError(sendType == Upload ? "Please enter a title for the item you are uploading."
                                                       : "Please enter a package name for the files you are sending.");
        return;
    }
    if (files.empty()) {
        Dialogs::dialogsEmptyFFArray(w);
        return;
    }
    // A forwarded package is sent by its number, and forwardPackage() takes no thumbnail, so none
    // is rendered.
    const std::string thumbnail = forwardID == 0 ? makeThumbnail() : std::string();
    // Looks at the first maxEmail entries, with empty ones counted among them; later entries are
    // neither checked nor sent. A single invalid address stops the whole send, rather than going
    // out to the others.
    for (std::size_t i = 0; i < maxEmail && i < entries.size(); ++i) {
        if (entries[i].empty())
            continue;
        if (!isValidEmail(entries[i])) {
            Dialogs::dialogsInvalidEmailAddress(entries[i]);
            return;
        }
        to.push_back(entries[i]);
    }
    // The other send types may go out without any recipient.
    if (to.empty() && sendType == SendEmail) {
        Dialogs::dialogsEmptyRecipients(w);
        return;
    }
    libZelvoController* b = libZelvoController::instance();
    if (b) {
        if (forwardID != 0) {
            // Passes the number of the existing transfer in place of files, size and password.
            b->forwardPackage(forwardID, name, description, to, subject, msg, sendType);
        } else {
            // A token left from a channel must not go along with a package that is not an upload.
            if (sendType != Upload)
                pubtoken.clear();
            // The size goes over in whole kilobytes, rounded down: 1536 bytes become 1.
            b->createPackage(files, name, description, static_cast<std::uint32_t>(g_composerPackageSize / 1024),
                             thumbnail, to, subject, msg, password, sendType, pubtoken);
        }
    }
    // The host closes the window, which releases this composer.
    m_host.closeAfterSend();
}
