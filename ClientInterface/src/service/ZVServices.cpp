/*
 * Turns calls for the central service into commands queued on one service thread, so callers never
 * wait for the network here. Except for login and logout, a message is checked for a service
 * address first: without a thread it is dropped silently, without an address it is answered by an
 * error event. The transfer wrappers fix a subtype and its default values, then go through
 * torrentMessage or bitTorrentMessage, which derive the service name from that subtype. Session
 * ends are also counted in a latch shared with their commands, so waitForSessionEnds has to be
 * called before this object is destroyed.
 */
#include "ZVServices.h"

#include <chrono>

#include "ZVBitTorrentMessageCommand.h"
#include "ZVBitTorrentMessageProtocol.h"
#include "ZVCi.h"
#include "ZVConnectCommand.h"
#include "ZVCoreMsg.h"
#include "ZVDisconnectCommand.h"
#include "ZVFindClientServicesCommand.h"
#include "ZVHttpProtocolHandler.h"
#include "ZVHttpThread.h"
#include "ZVLog.h"
#include "ZVReloginCommand.h"
#include "ZVServiceAddresses.h"
#include "ZVSessionBoundaryCommand.h"
#include "ZVSessionKeepAliveCommand.h"
#include "ZVTorrentMessageCommand.h"
#include "ZVTorrentStatusService.h"
#include "ZVXmppSessionBoundaryProtocol.h"
#include "ZVXmppTorrentMessageProtocol.h"

// Profile, channel, zone and package messages.
#include "ZVPackageOpenedCommand.h"
#include "ZVProfile.h"
#include "ZVRequestPackageCommand.h"
#include "ZVRssSubscribedCommand.h"
#include "ZVRssUnsubscribedCommand.h"
#include "ZVSendProfileCommand.h"
#include "ZVTorrentHash.h"
#include "ZVZoneManagerCommand.h"

namespace {
// Guards g_guestLogin, which the static setter writes and the constructor reads, possibly on
// different threads.
std::mutex g_guestMutex;
std::string g_guestLogin; // from the deployment's configuration
}

// Reports one session end as over. It is reached through the callback that setEndLatch stores in
// the command, whichever thread finishes or destroys the holder of that callback.
void ZVServices::EndLatch::done()
{
    std::lock_guard<std::mutex> lock(mutex);
    // The count stops at zero, because a negative value would never satisfy the pending == 0 test
    // in waitForSessionEnds.
    if (pending > 0)
        --pending;
    cond.notify_all();
}

// Has to run before a ZVServices is constructed for that object to pick the word up, since the
// constructor reads it once.
void ZVServices::setGuestLogin(const std::string& word)
{
    std::lock_guard<std::mutex> lock(g_guestMutex);
    g_guestLogin = word;
}

// The latch is created even when no thread is started, so waitForSessionEnds can use it in either
// case. With the facade not running, m_thread stays null and the message methods treat that as "do
// nothing".
ZVServices::ZVServices(ZVCi& ci) : m_ci(ci), m_endLatch(std::make_shared<EndLatch>()), m_useOldEmail(false)
{
    // Without an engine there is no network to run on: such a client (a
    // test's stand-in) queues nothing.
    if (!ci.isRunning())
        return;
    m_thread.reset(new ZVHttpThread(ci));
    ZVHttpProtocolHandler& h = m_thread->handler();
    {
        // The lock is held across the handler call because the global string itself is the
        // argument.
        std::lock_guard<std::mutex> lock(g_guestMutex);
        h.setGuestLogin(g_guestLogin);
    }
    // Neither factory captures anything, so the handler can call them without depending on the
    // lifetime of this object. They let it create a discovery command or a session start on its
    // own, with the cookie it supplies.
    h.setDiscoveryFactory([](void* cookie) -> ZVCommand* { return new ZVFindClientServicesCommand(false, cookie); });
    h.setSessionStartFactory([](const std::string& nodeId, const std::string& peerId, void* cookie) {
        return boost::shared_ptr<ZVProtocol>(new ZVXmppSessionBoundaryProtocol(nodeId, peerId, cookie));
    });
}

// The bool is ignored and only selects this overload. m_thread stays null, so needAddress returns
// false without an event, while login still notifies the facade.
ZVServices::ZVServices(ZVCi& ci, bool) : m_ci(ci), m_endLatch(std::make_shared<EndLatch>()), m_useOldEmail(false) {}

// The reset is explicit so that the thread ends while the other members still exist. Session ends
// dropped here still count down, as their commands hold their own reference to the latch.
ZVServices::~ZVServices()
{
    // The thread's destructor runs what was queued before it and drops the
    // rest.
    m_thread.reset();
}

// Answers a refused call at once with an event that carries the caller's cookie, so the caller can
// match it to the request.
void ZVServices::reportUnknownServiceAddress(const std::string& name, void* cookie)
{
    ZVLOG_OBJ_ERROR(this, "Unknown service address for service %s", name.c_str());
    m_ci.addCoreMessage(ZVCoreMsg_createNoServAddr(cookie));
}

// Gate for queueing a message: true means that m_thread is set and the service has an address, so
// callers may use m_thread without testing it again. On false the caller must just return, as any
// event that is due has already been added.
bool ZVServices::needAddress(const char* name, void* cookie)
{
    // Tested before the address, so an object without a thread reports no error events.
    if (!m_thread)
        return false;
    if (m_ci.getServiceAddresses().hasAddress(name))
        return true;
    reportUnknownServiceAddress(name, cookie);
    return false;
}

// The facade is notified of the user before the command is queued, and also when there is no
// thread. No address is checked, so a login can be queued before any service address is known.
void ZVServices::login(const std::string& user, const std::string& password, void* cookie)
{
    m_ci.connectNotification(user);
    if (m_thread)
        m_thread->addCommand(new ZVConnectCommand(user, password, cookie));
}

// Needs no service address either; without a thread it does nothing.
void ZVServices::logout(void* cookie)
{
    if (m_thread)
        m_thread->addCommand(new ZVDisconnectCommand(cookie));
}

void ZVServices::relogin(const std::string& nodeId, const std::string& peerId, void* cookie)
{
    // A relogin opens a session: without a SessionStart address it could
    // only wait for its time-outs.
    if (needAddress("SessionStart", cookie))
        m_thread->addCommand(new ZVReloginCommand(nodeId, peerId, cookie));
}

// Discovery itself needs the "FindServices" address to be present already; the other addresses may
// still be missing.
void ZVServices::findClientServices(void* cookie)
{
    if (needAddress("FindServices", cookie))
        m_thread->addCommand(new ZVFindClientServicesCommand(false, cookie));
}

// The three-argument constructor of the command makes a start; sessionEnd uses the six-argument
// one.
void ZVServices::sessionStart(const std::string& nodeId, const std::string& peerId, void* cookie)
{
    if (needAddress("SessionStart", cookie))
        m_thread->addCommand(new ZVSessionBoundaryCommand(nodeId, peerId, cookie));
}

void ZVServices::sessionEnd(const std::string& sessionId, int reasonCode, const std::string& reasonText,
                            int timeOffset, const std::string& ussData, void* cookie)
{
    // Refused before the latch is touched, so an end that is never queued does not hold up
    // waitForSessionEnds.
    if (!needAddress("SessionEnd", cookie))
        return;
    ZVSessionBoundaryCommand* c =
        new ZVSessionBoundaryCommand(sessionId, reasonCode, reasonText, timeOffset, ussData, cookie);
    {
        std::lock_guard<std::mutex> lock(m_endLatch->mutex);
        // Counted before the command is queued. Otherwise the service thread could finish the end
        // first, done() would find 0 and change nothing, and the late increment would leave the
        // count at 1 with nobody to lower it.
        ++m_endLatch->pending;
    }
    // Attached before queueing, because the service thread may execute the command as soon as it
    // is added.
    c->setEndLatch(m_endLatch);
    m_thread->addCommand(c);
}

void ZVServices::sessionKeepAlive(const std::string& ussData, int interval, void* cookie)
{
    if (needAddress("SessionKeepAlive", cookie))
        m_thread->addCommand(new ZVSessionKeepAliveCommand(ussData, interval, cookie));
}

// The predicate is checked under the latch's mutex before sleeping and after each wake-up, so
// spurious wake-ups do no harm. With two ends queued, pending is 2; the first done() makes it 1
// and the wait goes on, the second makes it 0 and the result is true. If the time runs out at 1,
// the result is false. With nothing pending it returns true at once.
bool ZVServices::waitForSessionEnds(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_endLatch->mutex);
    return m_endLatch->cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [this] { return m_endLatch->pending == 0; });
}

// ---------------------------------------------------------------------------
// Transfer messages.

namespace {
// A null transaction for the wrappers that carry no mail; it makes the mail branch in
// torrentMessage a no-op.
const boost::shared_ptr<ZVEmailTransaction> NO_MAIL;
}

// Common path of the transfer wrappers. The subtype decides the service name, and through it which
// address must be known; the remaining values are handed to the command unchanged.
void ZVServices::torrentMessage(int32_t subtype, uint32_t torrent,
                                const boost::shared_ptr<ZVTorrentStatusService>& record, const std::string& peerId,
                                int role, int32_t rate, const std::string& status, int32_t percent, void* cookie,
                                const std::string& preferedSPNodeId,
                                const boost::shared_ptr<ZVEmailTransaction>& email, void* mailCookie,
                                int dInProgressType, const std::string& httpUrl)
{
    const std::string name = ZVXmppTorrentMessageProtocol::commandForSubType(m_ci.getServiceAddresses(), subtype);
    // Checked ahead of the refusal below, so that without a thread no error event is produced.
    if (!m_thread)
        return;
    if (!name.empty() && !m_ci.getServiceAddresses().hasAddress(name)) {
        // Refused as a message that could not be sent is: for the transfer
        // it names, so that a send or a download fails where its user sees
        // it instead of waiting at 0 % for good, and a mail it carried
        // reports its failure too.
        ZVLOG_OBJ_ERROR(this, "Unknown service address for service %s", name.c_str());
        const std::string text = "Unknown service address for service " + name;
        // The event carries the subtype as well as the cookie, which lets the receiver tell a
        // refused publish (0) from a refused download start (1).
        m_ci.addCoreMessage(
            ZVCoreMsg_createTokenForTorrentErrorEvent(cookie, subtype, "", ZV_ERR_NOSERVADDR, text.c_str(), nullptr));
        // Only publish and forward among the wrappers can pass a mail. Its result goes out under
        // mailCookie, separate from the transfer's cookie.
        if (email)
            m_ci.addCoreMessage(ZVCoreMsg_createPublishMailResult(mailCookie, ZV_ERR_NOSERVADDR, torrent));
        return;
    }
    // A name that has an address passes here. An empty name, which an invalid subtype gives,
    // skipped the block above and gets the general no-address event instead.
    if (!needAddress(name.c_str(), cookie))
        return;
    m_thread->addCommand(new ZVTorrentMessageCommand(subtype, torrent, record, peerId, role, rate, status, percent,
                                                     cookie, preferedSPNodeId, email, mailCookie, dInProgressType,
                                                     httpUrl));
}

// Subtype 0, with rate and progress at 0 because nothing has been transferred yet. It is the one
// wrapper that passes on a preferred node id and an HTTP URL.
void ZVServices::publish(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                         const std::string& peerId, int role, void* cookie, const std::string& preferedSPNodeId,
                         const boost::shared_ptr<ZVEmailTransaction>& email, void* mailCookie,
                         const std::string& httpUrl)
{
    torrentMessage(0, torrent, record, peerId, role, 0, "starting", 0, cookie, preferedSPNodeId, email, mailCookie, 0,
                   httpUrl);
}

void ZVServices::downloadStarting(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                                  const std::string& peerId, int role, void* cookie)
{
    torrentMessage(1, torrent, record, peerId, role, 0, "starting", 0, cookie, std::string(), NO_MAIL, nullptr, 0,
                   std::string());
}

// Progress is in per mille, so 1000 stands for 100 %.
void ZVServices::downloadComplete(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                                  const std::string& peerId, int role, int32_t rate, void* cookie)
{
    torrentMessage(2, torrent, record, peerId, role, rate, "complete", 1000, cookie, std::string(), NO_MAIL, nullptr,
                   0, std::string());
}

// Rate and progress are -1, which keeps both out of the message; 0 would be sent as a real value.
void ZVServices::requestToken(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                              const std::string& peerId, int role, void* cookie)
{
    torrentMessage(3, torrent, record, peerId, role, -1, "active", -1, cookie, std::string(), NO_MAIL, nullptr, 0,
                   std::string());
}

void ZVServices::publishComplete(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                                 const std::string& peerId, int role, int32_t rate, void* cookie)
{
    torrentMessage(4, torrent, record, peerId, role, rate, "complete", 1000, cookie, std::string(), NO_MAIL, nullptr,
                   0, std::string());
}

// A cancel can come at any point, so status and progress are the caller's: a transfer stopped
// halfway passes 500.
void ZVServices::downloadCancel(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                                const std::string& peerId, int role, int32_t rate, const std::string& status,
                                int32_t percent, void* cookie)
{
    torrentMessage(5, torrent, record, peerId, role, rate, status, percent, cookie, std::string(), NO_MAIL, nullptr,
                   0, std::string());
}

void ZVServices::publishCancel(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                               const std::string& peerId, int role, int32_t rate, const std::string& status,
                               int32_t percent, void* cookie)
{
    torrentMessage(6, torrent, record, peerId, role, rate, status, percent, cookie, std::string(), NO_MAIL, nullptr,
                   0, std::string());
}

// Subtype 7 starts like a publish but can only add a mail, not a node id or URL.
void ZVServices::forward(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                         const std::string& peerId, int role, void* cookie,
                         const boost::shared_ptr<ZVEmailTransaction>& email, void* mailCookie)
{
    torrentMessage(7, torrent, record, peerId, role, 0, "starting", 0, cookie, std::string(), email, mailCookie, 0,
                   std::string());
}

// The bytes of peerId are copied by range, so embedded zero bytes survive and an empty vector
// gives an empty string. A perMille of 250 means 25 %.
void ZVServices::downloadInProgress(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                                    const std::vector<char>& peerId, int role, int32_t speed, int perMille,
                                    void* cookie, int kind)
{
    torrentMessage(8, torrent, record, std::string(peerId.begin(), peerId.end()), role, speed, "complete", perMille,
                   cookie, std::string(), NO_MAIL, nullptr, kind, std::string());
}

void ZVServices::sDownloadStarting(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>& record,
                                   const std::string& peerId, int role, void* cookie)
{
    torrentMessage(9, torrent, record, peerId, role, 0, "starting", 0, cookie, std::string(), NO_MAIL, nullptr, 0,
                   std::string());
}

// Unlike torrentMessage, a missing address is answered by the general event with the cookie alone.
// needAddress also covers the missing thread, so no separate test is needed before m_thread is
// used.
void ZVServices::bitTorrentMessage(int32_t subtype, uint32_t torrent, const ZVTorrentHash& hash,
                                   const std::string& peerId, int64_t size, int32_t numberOfFiles,
                                   const std::string& torrentInstanceId, int32_t rate, int32_t percent,
                                   const std::string& transferType, const ZVPeerTypeMap* counters, void* cookie,
                                   const std::string& rssUrl, const std::string& trackerURL, uint64_t realBytes)
{
    const std::string name = ZVBitTorrentMessageProtocol::commandForSubType(m_ci.getServiceAddresses(), subtype);
    if (!needAddress(name.c_str(), cookie))
        return;
    m_thread->addCommand(new ZVBitTorrentMessageCommand(subtype, torrent, hash, peerId, size, numberOfFiles,
                                                        torrentInstanceId, rate, percent, transferType, counters,
                                                        cookie, rssUrl, trackerURL, realBytes));
}

// Size and file count are -1 and therefore not sent; there are no counters and no real bytes at
// the start.
void ZVServices::btDownloadStarting(uint32_t torrent, const ZVTorrentHash& hash, const std::string& peerId,
                                    const std::string& torrentInstanceId, const std::string& transferType,
                                    void* cookie, const std::string& rssUrl, const std::string& trackerURL)
{
    bitTorrentMessage(1, torrent, hash, peerId, -1, -1, torrentInstanceId, -1, -1, transferType, nullptr, cookie,
                      rssUrl, trackerURL, 0);
}

// Passes the final rate, counters and byte count; progress stays -1 rather than 1000 as in
// downloadComplete.
void ZVServices::btDownloadComplete(uint32_t torrent, const ZVTorrentHash& hash, const std::string& peerId,
                                    const std::string& torrentInstanceId, int32_t rate, const ZVPeerTypeMap* counters,
                                    void* cookie, const std::string& rssUrl, uint64_t realBytes)
{
    bitTorrentMessage(2, torrent, hash, peerId, -1, -1, torrentInstanceId, rate, -1, std::string(), counters, cookie,
                      rssUrl, std::string(), realBytes);
}

// Differs from the completion in its subtype and in passing on the progress reached.
void ZVServices::btDownloadCancel(uint32_t torrent, const ZVTorrentHash& hash, const std::string& peerId,
                                  const std::string& torrentInstanceId, int32_t rate, int32_t percent,
                                  const ZVPeerTypeMap* counters, void* cookie, const std::string& rssUrl,
                                  uint64_t realBytes)
{
    bitTorrentMessage(5, torrent, hash, peerId, -1, -1, torrentInstanceId, rate, percent, std::string(), counters,
                      cookie, rssUrl, std::string(), realBytes);
}

// ---------------------------------------------------------------------------
// Profile, channel, zone and package messages.

namespace {
// Constructing a std::string from a null pointer is undefined, so null becomes an empty string
// here.
std::string orEmpty(const char* s) { return s ? std::string(s) : std::string(); }
} // namespace

void ZVServices::sendProfile(const boost::shared_ptr<ZVProfile>& profile, void* cookie)
{
    // Tested before the address: a null profile is only logged, and no event with the cookie
    // follows.
    if (!profile) {
        ZVLOG_OBJ_ERROR(this, "sendProfile without a profile");
        return;
    }
    if (needAddress("NodeProfile", cookie))
        m_thread->addCommand(new ZVSendProfileCommand(profile, cookie));
}

// The hash is turned into its hex text on the calling thread, so the command receives a string
// instead of the hash object.
void ZVServices::packageOpened(const std::string& id, const ZVTorrentHash& hash, const std::string& packageId,
                               const std::string& rssUrl, const std::string& torrentInstanceId, int timeOffset,
                               bool stream, void* cookie)
{
    if (needAddress("PackageOpened", cookie))
        m_thread->addCommand(new ZVPackageOpenedCommand(id, hash.longHex(), packageId, rssUrl, torrentInstanceId,
                                                        timeOffset, stream, cookie));
}

// The three C strings may be null and then arrive at the command as empty strings; the same holds
// for rssUnsubscribed.
void ZVServices::rssSubscribed(const char* subscriptionId, const char* rssUrl, const std::wstring& rssTitle,
                               const char* rssLink, void* cookie)
{
    if (needAddress("Subscribe", cookie))
        m_thread->addCommand(
            new ZVRssSubscribedCommand(orEmpty(subscriptionId), orEmpty(rssUrl), rssTitle, orEmpty(rssLink), cookie));
}

void ZVServices::rssUnsubscribed(const char* subscriptionId, const char* rssUrl, const std::wstring& rssTitle,
                                 const char* rssLink, void* cookie)
{
    if (needAddress("Unsubscribe", cookie))
        m_thread->addCommand(new ZVRssUnsubscribedCommand(orEmpty(subscriptionId), orEmpty(rssUrl), rssTitle,
                                                          orEmpty(rssLink), cookie));
}

// The flag picks both the service name and the kind of command: leaveZone for zone 7 arrives with
// join false and needs the "LeaveZone" address.
void ZVServices::zoneMsg(bool join, int zoneId, const std::string& zoneToken, void* cookie)
{
    if (needAddress(join ? "JoinZone" : "LeaveZone", cookie))
        m_thread->addCommand(new ZVZoneManagerCommand(join, zoneId, zoneToken, cookie));
}

// The address checked is that of the "RequestPackage" service; url and altUrl are not examined
// here.
void ZVServices::requestPackage(const std::string& url, const std::string& altUrl, const std::string& args,
                                void* cookie)
{
    if (needAddress("RequestPackage", cookie))
        m_thread->addCommand(new ZVRequestPackageCommand(url, altUrl, args, cookie));
}
