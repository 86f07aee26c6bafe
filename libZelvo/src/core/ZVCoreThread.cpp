/*
 * Runs the core thread: it owns the network loop, the server, the upload limiters and readers, and
 * the registry of transfers, and it decides when seeding is reconsidered. Calls from other threads
 * are posted to the loop or waited for there, so the shared state is changed on one thread. A
 * creation goes through doCreate, registerCreated and startCreated, and a removal through
 * destroyTorrent. Events that bear on seeding ask for a pass, in which ossRecalcAll takes a
 * snapshot of the transfers, has the scheduler decide and writes the states back. The destructor
 * runs stopOp1, stopOp2 if final announces are held, and stopOp3, in that order, before the thread
 * is joined.
 */
#include "ZVCoreThread.h"

#include "ZVSeedingScheduler.h"

#include <algorithm>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <openssl/crypto.h>

#include "ZVConnMan.h"
#include "ZVConnectivity.h"
#include "ZVFinalAnnounceHolder.h"
#include "ZVLanFinder.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVRateLimiter.h"
#include "ZVResultException.h"
#include "ZVRuntime.h"
#include "ZVServer.h"
#include "ZVStreamEncrypter.h"
#include "ZVTorrentLogger.h"
#include "ZVUploadReader.h"

namespace {

uint32_t coreThreadIntervalMs()
{
    // The reading has no fixed starting point; only the difference between two readings means
    // something.
    return PR_IntervalToMilliseconds(PR_IntervalNow());
}

// A posted creation's arguments with what they borrow (the saved peer log,
// the password hash) copied in: the caller's own may change or go before
// the core thread runs the creation. It also holds the transfer's listener
// until the creation takes it: a stop drops the creations still queued.
template <class Args>
struct OwnedArgs : private boost::noncopyable {
    // The copy of args still carries the caller's pointers; the body turns them to this object's
    // own buffers. That is why the struct may not be copied: a copy would point into the buffers
    // of the first.
    OwnedArgs(const Args& a, ZVTorrent::Listener* l) : args(a), listener(l)
    {
        if (a.savedLog != nullptr) {
            log = *a.savedLog;
            args.savedLog = &log;
        }
        if (a.passwordHash != nullptr) {
            // A hash of fixed size, not a string.
            password.assign(a.passwordHash, a.passwordHash + ZVStreamEncrypter::PASSWORD_HASH_SIZE);
            args.passwordHash = password.data();
        }
    }
    ~OwnedArgs()
    {
        // Null once take() has run, so this deletes only the listener of a creation that never
        // started.
        delete listener;
        // A plain memset just before the memory is freed may be optimised away; OPENSSL_cleanse is
        // not.
        if (!password.empty())
            OPENSSL_cleanse(password.data(), password.size());
    }
    // Ownership moves to the caller; a second call gets null.
    ZVTorrent::Listener* take()
    {
        ZVTorrent::Listener* l = listener;
        listener = nullptr;
        return l;
    }
    Args args;
    ZVTorrent::Listener* listener;
    ZVBuf log;
    std::vector<char> password;
};

}  // namespace

void ZVCoreThreadServerListener::onIdle(bool idle)
{
    m_coreThread->onIdle(idle);
}

// Borrows a network core. m_ownNetCore stays empty, which the destructor takes as the sign for its
// short path. No server is made and start-up mode is off, so doCreate refuses creations on such an
// object.
ZVCoreThread::ZVCoreThread(ZVNetCore& core)
    : m_netCore(&core), m_storageManager(nullptr), m_corePort(0), m_connectivity(nullptr),
      m_stopping(false), m_creationTime(0), m_firstTorrentTime(0), m_startupTorrents(0), m_inStartup(false), m_startupDelay(0),
      m_maxRun(12), m_minSeeds(4), m_seedChangeThreshold(0.1f), m_resolver(nullptr),
      m_localPort(0), m_lanFinder(new ZVLanFinder())
{
}

// Makes its own network core and returns only after the first timer is set and localInit has run
// on the core thread. A server that could not be made does not fail the constructor: localInit
// catches the ZVResultException, and creations are then refused.
ZVCoreThread::ZVCoreThread(uint16_t corePort, uint16_t localPort, const boost::filesystem::wpath& dataDirectory,
                           const std::vector<char>& peerId, ZVStorageManager* storageManager,
                           ZVConnectivity& connectivity, ZVConnQueue* connQueue,
                           const boost::shared_ptr<ZVCoreThreadListener>& listener,
                           const boost::shared_ptr<ZVNetCoreListener>& netCoreListener, bool /*flag*/,
                           ZVDnsResolver& resolver, const Options& options)
    : m_ownNetCore(ZVNetCore::create(connQueue, netCoreListener)), m_netCore(m_ownNetCore.get()),
      m_peerId(peerId), m_storageManager(storageManager), m_listener(listener),
      m_corePort(corePort), m_connectivity(&connectivity), m_dataDirectory(dataDirectory), m_stopping(false),
      m_creationTime(0), m_firstTorrentTime(0), m_startupTorrents(0), m_inStartup(true), m_startupDelay(0), m_maxRun(12),
      m_minSeeds(4), m_seedChangeThreshold(0.1f), m_resolver(&resolver), m_localPort(localPort),
      m_options(options)
{
    // Thrown before anything is posted: the destructor does not run for an object whose
    // constructor throws, so nothing may be queued with a pointer to it.
    if (m_netCore == nullptr)
        ZV_THROW("could not create the core thread's network core", ZV_FAILURE);
    if (!m_options.clock)
        m_options.clock = &coreThreadIntervalMs;
    // The readers come before the limiters, which are built on references to them. The flag is
    // false for the remote pair and true for the local one.
    m_remoteUploadReader.reset(new ZVUploadReader(this, false));
    m_localUploadReader.reset(new ZVUploadReader(this, true));
    m_remoteRateLimiter.reset(new ZVRateLimiter(*m_netCore, *m_remoteUploadReader, false));
    m_localRateLimiter.reset(new ZVRateLimiter(*m_netCore, *m_localUploadReader, true));
    // Set before the first post, since adjustStartupTimer measures from it.
    m_creationTime = nowMs();
    m_lanFinder.reset(new ZVLanFinder(m_options.loopbackIsInternet));
    ZVLOG_OBJ_INFO(this, "Starting ZVCoreThread");
    // Timers and the start-up step belong to the core thread.
    m_netCore->schedBlock(boost::bind(&ZVCoreThread::adjustStartupTimer, this), true);
    m_netCore->schedBlock(boost::bind(&ZVCoreThread::localInit, this), true);
}

// Waits for the core thread and joins it at the end, so it must run on another thread.
ZVCoreThread::~ZVCoreThread()
{
    if (!m_ownNetCore) {
        // The upload side's tests: nothing of ours runs on the borrowed core.
        m_localRateLimiter.reset();
        m_remoteRateLimiter.reset();
        m_localUploadReader.reset();
        m_remoteUploadReader.reset();
        return;
    }
    // The last transfers are destroyed first; only then does it make sense to ask whether final
    // announces are held.
    m_netCore->schedBlock(boost::bind(&ZVCoreThread::stopOp1, this), true);
    if (finalAnnouncesHeld()) {
        // The final announces get a moment to be answered; this thread
        // waits, the core thread keeps running them. The wait ends as soon
        // as the last of them is answered: a tracker nearby answers in a
        // millisecond, and every process exit would otherwise take the whole
        // moment.
        const PRIntervalTime start = PR_IntervalNow();
        // Counted in the clock's own ticks. The unsigned difference survives a wrap of the clock:
        // from 0xFFFFFFF0 to 0x10 gives 0x20, which is 32 ticks.
        const PRIntervalTime limit = PR_MillisecondsToInterval(m_options.finalAnnounceWaitMs);
        while (static_cast<PRIntervalTime>(PR_IntervalNow() - start) < limit && finalAnnouncesHeld())
            PR_Sleep(PR_MillisecondsToInterval(FINAL_ANNOUNCE_POLL_MS));
        // Reached both when the last announce was answered and when the time ran out; what is
        // still held then is ended.
        ZVLOG_OBJ_DEBUG(this, "Closing out final announces");
        m_netCore->schedBlock(boost::bind(&ZVCoreThread::stopOp2, this), true);
    }
    // Comes after the wait, because the core thread had to go on working for the announces until
    // here.
    m_netCore->schedBlock(boost::bind(&ZVCoreThread::stopOp3, this), true);
    m_lanFinder.reset();
    // The server that reported idleness through this listener was let go in stopOp3.
    m_listener.reset();
    m_peerId.clear();
    // Its thread ends and is joined here.
    m_ownNetCore.reset();
    m_netCore = nullptr;
}

bool ZVCoreThread::finalAnnouncesHeld()
{
    // The holder is the core thread's: asked there.
    bool held = false;
    // The reference to a local holds because the block is waited for. Each poll costs one such
    // trip to the core thread.
    m_netCore->schedBlock([this, &held] { held = m_netCore->getFinalAnnounceHolder().size() > 0; }, true);
    return held;
}

uint32_t ZVCoreThread::nowMs() const
{
    // An object on a borrowed core may have no clock in its options, so the default is kept here
    // too.
    return m_options.clock ? m_options.clock() : coreThreadIntervalMs();
}

// Builds the server on the core thread. On a ZVResultException from the constructor m_server stays
// empty, and the methods that forward to the server test for that.
void ZVCoreThread::localInit()
{
    try {
        boost::shared_ptr<ZVServerListener> serverListener(new ZVCoreThreadServerListener(this));
        m_server.reset(new ZVServer(*m_netCore, m_registry, m_corePort, m_localPort, m_connectivity,
                                    m_storageManager, m_peerId,
                                    m_connectivity != nullptr ? m_connectivity->getStunTester() : nullptr,
                                    serverListener, m_options.bindAddress));
        m_server->setPolicyDomains(m_options.localPolicyDomains);
        // A handler registered while there was no server waits in m_pendingRestHandler and is
        // handed over once.
        if (m_pendingRestHandler) {
            m_server->registerRestHandler(m_pendingRestHandler);
            m_pendingRestHandler.reset();
        }
        m_server->setPort(m_corePort);
        // Copied into an atomic so that isLocalServerUp can answer without touching the server,
        // which belongs to the core thread.
        m_localServerUp = m_server->isLocalServerUp();
    } catch (const ZVResultException& e) {
        ZVLOG_OBJ_ERROR(this, "Failed creating ZVSnifferServer. Result %d: %s", static_cast<int>(e.result),
                        e.message.c_str());
    }
}

uint16_t ZVCoreThread::getSwarmPort() const
{
    // 0 stands for no server.
    return m_server ? m_server->getSwarmPort() : 0;
}

// Works out how long start-up mode still lasts and sets its one timer anew. The constructor calls
// it with no transfers counted, and registerCreated calls it after each count, so every creation
// can move the end. The mode ends at the earlier of two limits: STARTUP_MS after this object was
// made, or a window after the first transfer that grows with their number.
void ZVCoreThread::adjustStartupTimer()
{
    // The address of m_inStartup serves as the timer's key. Dropping the old timer first keeps at
    // most one pending.
    m_netCore->unschedule(&m_inStartup, false);
    if (!m_inStartup)
        return;
    const uint32_t now = nowMs();
    const uint32_t since = now - m_creationTime;
    const unsigned int n = m_startupTorrents.load();
    uint32_t delay = 0;
    if (n == 0) {
        // With no transfer yet, only the time since creation counts.
        if (since >= STARTUP_MS) {
            clearInStartup();
            return;
        }
        delay = STARTUP_MS - since;
    } else {
        // The count rises by one before each call, so 1 is seen at the first transfer, and the
        // window starts there.
        if (n == 1)
            m_firstTorrentTime = now;
        // 200 ms for each transfer, but at least 500: two transfers give 500, three give 600, five
        // give 1000. With five transfers and 300 ms gone since the first, 700 are left.
        const uint32_t window = std::max<uint32_t>(200u * n, 500u);
        const uint32_t sinceFirst = now - m_firstTorrentTime;
        // Compared before subtracting, because the values are unsigned: 500 - 600 would wrap to
        // over four billion instead of giving 0.
        const uint32_t left1 = sinceFirst <= window ? window - sinceFirst : 0;
        const uint32_t left2 = since < STARTUP_MS ? STARTUP_MS - since : 0;
        // The smaller one wins, so a stream of new transfers cannot stretch the mode past
        // STARTUP_MS.
        delay = std::min(left1, left2);
        if (delay == 0) {
            clearInStartup();
            return;
        }
    }
    m_startupDelay = delay;
    m_netCore->sched(boost::bind(&ZVCoreThread::clearInStartup, this), delay, &m_inStartup);
}

void ZVCoreThread::clearInStartup()
{
    // Reached from the timer and directly from adjustStartupTimer; a second call does nothing.
    if (!m_inStartup)
        return;
    const uint32_t now = nowMs();
    if (m_startupTorrents == 0)
        ZVLOG_OBJ_DEBUG(this, "left startup mode %u mSec after creation, no torrents created", now - m_creationTime);
    else
        ZVLOG_OBJ_DEBUG(this, "left startup mode %u mSec after creation, %u mSec after first torrent, %u torrents created",
                        now - m_creationTime, now - m_firstTorrentTime, m_startupTorrents.load());
    // Start-up mode held every finished transfer stopped whatever its run
    // state. One the scheduler now leaves as it was never served again: one
    // decided "run" while it still checked its data (as a download), or one
    // with no decision at all (no tracker has answered yet), which runs as
    // its start left it.
    std::vector<std::pair<ZVTorrent*, ZVTorrent::ZVTorrentSeedState> > held;
    // Noted with their states before the pass, so that the loop below can tell which ones the pass
    // left unchanged.
    for (ZVTorrent* t : m_registry.transfers())
        if (t->isStarted() && t->getAmountLeft() == 0 && !t->isPublishing())
            held.push_back(std::make_pair(t, t->getSeedState()));
    // Cleared before the pass, which hands this flag to the scheduler; otherwise it would decide
    // by the start-up rules again.
    m_inStartup = false;
    ossRecalcAll();
    for (const auto& h : held) {
        ZVTorrent* t = h.first;
        // The registry is asked first: the pointer may be used only if the transfer is still
        // there. One whose state changed needs nothing more here.
        if (!m_registry.contains(t) || t->getSeedState() != h.second)
            continue;
        // A decision exists but did not change, so its controls are applied again by hand.
        if (h.second != ZVTorrent::SEED_STATE_UNSET && h.second != ZVTorrent::SEED_STATE_STORED) {
            t->applyRunControls();
        } else if (!t->isAsleep() && t->getConnMan() != nullptr) {
            t->getConnMan()->setChokeAll(false);
            t->getConnMan()->resume();
            // Its announces were held while it refused links.
            t->requestNow(false);
        }
    }
}

template <class Args>
ZVResult ZVCoreThread::createOf(ZVTorrent::Listener* listener, const Args& args,
                                const boost::shared_ptr<ZVAnnounceListener>& announceListener, ZVTorrent** out,
                                unsigned int* id)
{
    // Everything is captured by reference, which holds because createOnCoreThread waits for the
    // creation.
    return createOnCoreThread(
        [&](ZVTorrent** created, unsigned int* number, ZVResult* result) {
            doCreate(listener, args, announceListener, created, number, result);
        },
        out, id);
}

template <class Args>
unsigned int ZVCoreThread::postCreationOf(ZVTorrent::Listener* listener, const Args& args,
                                          const boost::shared_ptr<ZVAnnounceListener>& announceListener,
                                          const CreateFailed& failed)
{
    // Shared because boost::function copies what it holds, while OwnedArgs cannot be copied. The
    // last copy to go frees the arguments and a listener not yet taken.
    const auto held = boost::make_shared<OwnedArgs<Args> >(args, listener);
    return postCreation(
        [this, held, announceListener](ZVTorrent** created, unsigned int* number, ZVResult* result) {
            // From here doCreate answers for the listener, including on its early refusals.
            doCreate(held->take(), held->args, announceListener, created, number, result);
        },
        failed);
}

// Waits for the creation. out and id may be null and are written only on success.
ZVResult ZVCoreThread::createTorrent(ZVTorrent::Listener* listener, const ZVMetaInfoTorrentArgs& args,
                                     const boost::shared_ptr<ZVAnnounceListener>& announceListener, ZVTorrent** out,
                                     unsigned int* id)
{
    return createOf(listener, args, announceListener, out, id);
}

ZVResult ZVCoreThread::createTorrent(ZVTorrent::Listener* listener, const ZVLiveStreamTorrentArgs& args,
                                     const boost::shared_ptr<ZVAnnounceListener>& announceListener, ZVTorrent** out,
                                     unsigned int* id)
{
    return createOf(listener, args, announceListener, out, id);
}

// Returns the reserved id at once. A creation that runs and fails is reported through failed, on
// the core thread.
unsigned int ZVCoreThread::postCreateTorrent(ZVTorrent::Listener* listener, const ZVMetaInfoTorrentArgs& args,
                                             const boost::shared_ptr<ZVAnnounceListener>& announceListener,
                                             const CreateFailed& failed)
{
    return postCreationOf(listener, args, announceListener, failed);
}

unsigned int ZVCoreThread::postCreateTorrent(ZVTorrent::Listener* listener, const ZVLiveStreamTorrentArgs& args,
                                             const boost::shared_ptr<ZVAnnounceListener>& announceListener,
                                             const CreateFailed& failed)
{
    return postCreationOf(listener, args, announceListener, failed);
}

// Posts the creation under an id reserved beforehand. Success is not reported here; on failure the
// id is released first and failed is called after, so the callback finds the id already given up.
unsigned int ZVCoreThread::postCreation(const boost::function<void(ZVTorrent**, unsigned int*, ZVResult*)>& create,
                                        const CreateFailed& failed)
{
    // Reserved before the post: a call for the id made from here on finds
    // it pending and follows the creation onto the core thread.
    const unsigned int id = m_registry.reserveId();
    // Queued under this object as its key: stopOp3 drops what has not run by then, and failed is
    // not called for it.
    m_netCore->sched(
        [this, create, failed, id] {
            ZVTorrent* created = nullptr;
            // Goes in as the wanted id; registerCreated passes it to the registry.
            unsigned int number = id;
            ZVResult result = ZV_FAILURE;
            create(&created, &number, &result);
            if (result == ZV_OK)
                return;
            m_registry.release(id);
            ZVLOG_OBJ_DEBUG(this, "creation of torrent %u failed: %s", id, ZVResult_name(result));
            if (failed)
                failed(id, result);
        },
        0u, this);
    return id;
}

ZVResult ZVCoreThread::createOnCoreThread(const boost::function<void(ZVTorrent**, unsigned int*, ZVResult*)>& create,
                                          ZVTorrent** out, unsigned int* id)
{
    ZVResult result = ZV_FAILURE;
    ZVTorrent* created = nullptr;
    // No reserved id: the registry gives it the next one.
    unsigned int number = 0;
    // If the block could not be run, the creation counts as failed whatever result holds.
    if (m_netCore->schedBlock([&] { create(&created, &number, &result); }, false) != ZV_OK)
        result = ZV_FAILURE;
    if (result == ZV_OK && out != nullptr)
        *out = created;
    if (result == ZV_OK && id != nullptr)
        *id = number;
    return result;
}

void ZVCoreThread::doCreate(ZVTorrent::Listener* listener, const ZVMetaInfoTorrentArgs& args,
                            const boost::shared_ptr<ZVAnnounceListener>& announceListener, ZVTorrent** out,
                            unsigned int* id, ZVResult* result)
{
    // The listener is already owned here, so this early return has to delete it, as the refusal in
    // the shared doCreate does.
    if (args.packageFile.empty()) {
        ZVLOG_OBJ_ERROR(this, "No metaInfoFileName: Proxy torrents have been removed from this build");
        delete listener;
        *result = ZV_FAILURE;
        return;
    }
    doCreate(
        listener,
        [&](ZVTorrentParams& p, ZVTorrent::Listener* l, ZVTorrent** t) {
            // Assigning through a base reference copies only the fields of that base. The announce
            // listener comes as a separate argument and is set after it.
            static_cast<ZVTransferArgs&>(p) = args;
            p.announceListener = announceListener;
            static_cast<ZVMetaInfoFiles&>(p) = args;
            return ZVTorrent::createMetaInfo(p, l, t);
        },
        args, out, id, result);
}

void ZVCoreThread::doCreate(ZVTorrent::Listener* listener, const ZVLiveStreamTorrentArgs& args,
                            const boost::shared_ptr<ZVAnnounceListener>& announceListener, ZVTorrent** out,
                            unsigned int* id, ZVResult* result)
{
    doCreate(
        listener,
        [&](ZVTorrentParams& p, ZVTorrent::Listener* l, ZVTorrent** t) {
            static_cast<ZVTransferArgs&>(p) = args;
            p.announceListener = announceListener;
            // The timing base takes the place that the package files have in the other overload;
            // the rest of the path is shared.
            static_cast<ZVLiveStreamTiming&>(p) = args;
            return ZVTorrent::createLiveStream(p, l, t);
        },
        args, out, id, result);
}

// The common path of both kinds: refuse, gather the links, create, register, then configure and
// start. out is written only on success. id goes in as the wanted id, or 0 for the next one, and
// comes out as the one registered.
void ZVCoreThread::doCreate(ZVTorrent::Listener* listener,
                            const boost::function<ZVResult(ZVTorrentParams&, ZVTorrent::Listener*, ZVTorrent**)>& create,
                            const ZVTransferArgs& args, ZVTorrent** out, unsigned int* id, ZVResult* result)
{
    if (!m_server || m_closing) {
        // Without the server nothing could reach the transfer; once the stop
        // has taken the transfers, nothing would take this one.
        delete listener;
        *result = ZV_FAILURE;
        return;
    }
    ZVTorrent* torrent = nullptr;
    ZVTorrentParams p = transferLinks();
    ZVResult r = create(p, listener, &torrent);
    // registerCreated deletes the transfer when it fails, so torrent may not be touched after any
    // result but ZV_OK. A log held for the core thread takes precedence over the plain pointer.
    if (r == ZV_OK)
        r = registerCreated(torrent, args.logLevel, args.savedLogOnCore ? args.savedLogOnCore.get() : args.savedLog,
                            id);
    if (r == ZV_OK) {
        *out = torrent;
        // Done after registering, because the report of a start looks up the transfer's id. With
        // settings but no start, the transfer is set up and left unstarted.
        if (args.run.start || args.run.settings)
            startCreated(*torrent, args);
    }
    *result = r;
}

void ZVCoreThread::startCreated(ZVTorrent& t, const ZVTransferArgs& args)
{
    const ZVTransferArgs::Start& run = args.run;
    // The calls the client would otherwise make one by one after the
    // creation, in the same order: what they post runs before the start.
    if (run.settings) {
        t.setSourceUrl(run.sourceUrl);
        t.setSequentialDownload(run.sequentialDownload);
        t.setTargetRates(run.streamedTargetRate, run.idleTargetRate);
        t.safeSetMaxHttpConns(run.maxHttpConns);
        t.safeSetSpToken(run.spToken);
        t.setLastPlayTime(run.lastPlayTime);
        t.safeSetNoP2P(run.noP2P);
        t.safeSetTrackerToken(run.trackerToken, args.trackerUrl, args.udpTrackerPort);
        if (run.requestSeeds)
            t.safeRequestNow(true);
    }
    // Last, so that the settings above are in place or queued ahead of it.
    if (run.start)
        t.safeStart(run.resumeCheck, run.asleep);
}

// Hands out plain pointers to this object and to what it uses, so no transfer may outlive it;
// stopOp1 destroys those that are left.
ZVTorrentParams ZVCoreThread::transferLinks()
{
    ZVTorrentParams p;
    p.host = this;
    p.netCore = m_netCore;
    p.storageManager = m_storageManager;
    p.connectivity = m_connectivity;
    p.resolver = m_resolver;
    return p;
}

// Takes charge of the new transfer: on either failure it deletes it, and the caller keeps no
// pointer. Only the success path leaves it in the registry.
ZVResult ZVCoreThread::registerCreated(ZVTorrent* torrent, unsigned int logLevel, ZVBuf* savedLog, unsigned int* id)
{
    // Two live transfers of one hash would share one fast-resume record, and
    // destroying either would delete the other's.
    if (m_registry.findByHash(torrent->getInfoHash()) != nullptr) {
        ZVLOG_OBJ_ERROR(this, "torrent %s exists already", torrent->getHashHex().c_str());
        delete torrent;
        return ZV_ERR_DUPLICATE_TORRENT;
    }
    // Counted after the duplicate check, so a refused duplicate does not lengthen the start-up
    // window.
    if (m_inStartup) {
        ++m_startupTorrents;
        adjustStartupTimer();
    }
    boost::shared_ptr<ZVTorrentLogger> logger(ZVTorrentLogger::createForLevel(logLevel));
    // The saved log is loaded before the transfer gets its logger, so new entries follow the old
    // ones.
    logger->load(savedLog);
    torrent->setLogger(logger);
    *id = m_registry.add(torrent, torrent->getInfoHash(), *id);
    // 0 back from the registry means that the transfer was not registered.
    if (*id == 0) {
        ZVLOG_OBJ_ERROR(this, "torrent %s has no id to register under", torrent->getHashHex().c_str());
        delete torrent;
        return ZV_FAILURE;
    }
    ZVLOG_OBJ_DEBUG(this, "core added torrent %s", torrent->getHashHex().c_str());
    return ZV_OK;
}

// Callable from any thread. It returns after the destruction, so the out pointers are filled,
// where given, and may lie on the caller's stack.
void ZVCoreThread::safeDestroyTorrent(ZVTorrent* torrent, ZVPeerTypeMap* rawStatsOut, ZVPeerTypeMap* validStatsOut,
                                      ZVBuf* logInfoOut, const ZVDestroyFlags& flags)
{
    if (m_netCore->isCurrentThread()) {
        destroyTorrent(torrent, rawStatsOut, validStatsOut, logInfoOut, flags);
        return;
    }
    // Without cref, bind would copy the flags; the reference holds because the call waits.
    m_netCore->schedBlock(boost::bind(&ZVCoreThread::destroyTorrent, this, torrent, rawStatsOut, validStatsOut,
                                      logInfoOut, boost::cref(flags)),
                          false);
}

void ZVCoreThread::destroyTorrent(ZVTorrent* torrent, ZVPeerTypeMap* rawStatsOut, ZVPeerTypeMap* validStatsOut,
                                  ZVBuf* logInfoOut, const ZVDestroyFlags& flags)
{
    // A second request for the same transfer ends here, before the pointer is followed.
    if (!m_registry.contains(torrent))
        return;
    // Asked while the seed state can still be read. The pass is only posted, so it runs after this
    // removal is through.
    ossRemovingTorrent(torrent);
    torrent->safeStop();
    // Token changes still waiting in the loop would otherwise come due for a deleted transfer.
    torrent->unscheduleTokenChanges();
    torrent->unscheduleSpTokenChanges();
    m_registry.beginRemoval(torrent);
    ZVLOG_OBJ_DEBUG(this, "core removed torrent %s", torrent->getHashHex().c_str());
    ZVTorrent::safeDestroyAndDelete(torrent, rawStatsOut, validStatsOut, logInfoOut, flags);
    // Its id named it up to here: what it reported on its way out reached
    // the client under the id the client knows.
    m_registry.forget(torrent);
}

// A cap of 0 means no cap: setCapped then gets false. Only the remote limiter is set; local
// uploads keep their rate.
void ZVCoreThread::setMaxUlRate(unsigned int cap)
{
    m_netCore->sched(
        [this, cap] {
            if (m_remoteRateLimiter) {
                m_remoteRateLimiter->setMaxRate(cap);
                m_remoteRateLimiter->setCapped(cap != 0);
            }
            for (ZVTorrent* t : m_registry.transfers())
                t->setMaxUlRate(cap);
        },
        0u, this);
}

// The three values change together on the core thread, just before the pass that uses them. This
// pass is called directly and does not wait for the spacing of schedOssRecalcAll.
void ZVCoreThread::setOssParams(unsigned int maxRun, unsigned int minSeeds, float seedChangeThreshold)
{
    ZVLOG_OBJ_DEBUG(this, "setOssParams maxRun: %u minSeeds: %u seedChangeThreshold: %f", maxRun, minSeeds,
                    (double)seedChangeThreshold);
    m_netCore->sched(
        [this, maxRun, minSeeds, seedChangeThreshold] {
            m_maxRun = maxRun;
            m_minSeeds = minSeeds;
            m_seedChangeThreshold = seedChangeThreshold;
            ossRecalcAll();
        },
        0u, this);
}

bool ZVCoreThread::isLocalServerUp() const { return m_localServerUp.load(); }

void ZVCoreThread::registerRestHandler(const boost::shared_ptr<ZVRestHandler>& handler)
{
    // The server pointer and the pending handler belong to the core thread.
    // Posted, not waited for: the caller (the shell, as it starts) goes on,
    // and a request the local server takes after this ran finds the handler.
    if (!m_netCore->isCurrentThread()) {
        // bind keeps its own shared reference, so the handler lives until the post has run.
        m_netCore->schedImmediate(boost::bind(&ZVCoreThread::registerRestHandler, this, handler), this);
        return;
    }
    if (m_server)
        m_server->registerRestHandler(handler);
    else
        m_pendingRestHandler = handler;
}

void ZVCoreThread::safeSendHttpResponse(uint64_t requestId, unsigned int status, const std::string& contentType,
                                        const std::vector<char>& body)
{
    // Type and body are copied into the post, so the caller may drop its own at once.
    m_netCore->sched(boost::bind(&ZVCoreThread::sendHttpResponse, this, requestId, status, contentType, body), 0u,
                     this);
}

void ZVCoreThread::sendHttpResponse(uint64_t requestId, unsigned int status, const std::string& contentType,
                                    const std::vector<char>& body)
{
    // An answer that comes when there is no server is dropped.
    if (m_server)
        m_server->sendHttpResponse(requestId, status, contentType, body);
}

void ZVCoreThread::safeSendRtmpResponse(uint64_t requestId, ZVResult result, const ZVTorrentHash& hash)
{
    m_netCore->sched(boost::bind(&ZVCoreThread::sendRtmpResponse, this, requestId, result, hash), 0u, this);
}

void ZVCoreThread::sendRtmpResponse(uint64_t requestId, ZVResult result, const ZVTorrentHash& hash)
{
    if (m_server)
        m_server->sendRtmpResponse(requestId, result, hash);
}

void ZVCoreThread::startingRtmpConn(ZVRtmpConn& conn)
{
    if (m_server)
        m_server->startingRtmpConn(conn);
}

void ZVCoreThread::stoppingRtmpConn(ZVRtmpConn& conn)
{
    if (m_server)
        m_server->stoppingRtmpConn(conn);
}

void ZVCoreThread::uploadDataReady(bool local)
{
    const boost::shared_ptr<ZVRateLimiter>& limiter = local ? m_localRateLimiter : m_remoteRateLimiter;
    // stopOp3 lets the limiters go before the readers, so a call may find none.
    if (limiter)
        limiter->dataReady();
}

// The pointer stays owned here and is null once stopOp3 has run.
ZVRateLimiter* ZVCoreThread::getRateLimiter(bool local) const
{
    return local ? m_localRateLimiter.get() : m_remoteRateLimiter.get();
}

ZVUploadReader* ZVCoreThread::getUploadReader(bool local) const
{
    return local ? m_localUploadReader.get() : m_remoteUploadReader.get();
}

const ZVProxySettings* ZVCoreThread::getProxySettings() const
{
    // An object on a borrowed core has no connectivity, and so no proxy settings.
    return m_connectivity != nullptr ? m_connectivity->getProxySettings() : nullptr;
}

// The last step from the server: its listener calls here, and m_listener carries the state
// outward.
void ZVCoreThread::onIdle(bool idle)
{
    if (m_listener)
        m_listener->onIdle(idle);
}

void ZVCoreThread::schedOssRecalcAll()
{
    if (m_stopping || m_ossRecalcPending)
        return;
    // Any number of requests within one pass of the loop make one pass, and
    // passes come at most every OSS_RECALC_SPACING_MS: a pass reads every
    // transfer, and with many of them finishing one after another a pass for
    // each would cost the core thread their number squared. A request in a
    // quiet time is served at once.
    const uint32_t since = nowMs() - m_lastOssRecalcMs;
    // Before the first pass m_lastOssRecalcMs means nothing, so the count is asked first. Later, a
    // request 30 ms after a pass waits the spacing less 30 ms.
    const unsigned int delay =
        m_ossRecalcs == 0 || since >= OSS_RECALC_SPACING_MS ? 0u : OSS_RECALC_SPACING_MS - since;
    m_ossRecalcPending = true;
    m_netCore->sched(
        [this] {
            // Cleared before the pass, so that a change made during it can ask for another one.
            m_ossRecalcPending = false;
            ossRecalcAll();
        },
        delay, &m_maxRun);
}

namespace {

ZVSeedingScheduler::Entry seedingEntry(const ZVTorrent& t)
{
    ZVSeedingScheduler::Entry e;
    e.state = t.getSeedState();
    e.initialized = t.isInitialized();
    e.publishing = t.isPublishing();
    e.finished = t.getAmountLeft() == 0;
    e.streamed = t.beingStreamed();
    e.seeds = t.getNumSeeds();
    e.score = t.getOssScore();
    return e;
}

// What scoreChangeMatters reads of the transfers other than the changed one.
ZVSeedingScheduler::Entry scoreEntry(const ZVTorrent& t)
{
    // Value-initialised, so the fields skipped below are not left undefined.
    ZVSeedingScheduler::Entry e = ZVSeedingScheduler::Entry();
    e.state = t.getSeedState();
    e.initialized = t.isInitialized();
    e.score = t.getOssScore();
    return e;
}

} // namespace

ZVSeedingScheduler::Params ZVCoreThread::ossParams() const
{
    ZVSeedingScheduler::Params p;
    p.maxRun = m_maxRun;
    p.minSeeds = m_minSeeds;
    p.seedChangeThreshold = m_seedChangeThreshold;
    return p;
}

// Decides for all transfers at once and applies the result. The count and time are noted here, not
// in schedOssRecalcAll, so passes called directly also push back the next requested one.
void ZVCoreThread::ossRecalcAll()
{
    if (m_stopping)
        return;
    ++m_ossRecalcs;
    m_lastOssRecalcMs = nowMs();
    // A copy, so that position i stays the same transfer in torrents, entries and states even if
    // the registry's list changes while the states are set.
    const std::vector<ZVTorrent*> torrents(m_registry.transfers());
    std::vector<ZVSeedingScheduler::Entry> entries;
    entries.reserve(torrents.size());
    for (ZVTorrent* t : torrents)
        entries.push_back(seedingEntry(*t));
    // One state comes back for each entry, in the same order. The start-up flag goes along because
    // the mode changes the decision.
    const std::vector<uint32_t> states = ZVSeedingScheduler::decide(entries, ossParams(), m_inStartup);
    for (size_t i = 0; i < torrents.size(); ++i)
        torrents[i]->setSeedState(static_cast<ZVTorrent::ZVTorrentSeedState>(states[i]));
}

void ZVCoreThread::ossScoreChanged(ZVTorrent* torrent)
{
    // The first score moves the transfer from unset to stored, which still means no decision, and
    // the pass asked for makes one.
    if (torrent->getSeedState() == ZVTorrent::SEED_STATE_UNSET) {
        torrent->setSeedState(ZVTorrent::SEED_STATE_STORED);
        schedOssRecalcAll();
        return;
    }
    // The score only orders finished transfers.
    if (torrent->isPublishing() || torrent->getAmountLeft() > 0)
        return;
    // A pass on its way reads the new score anyway.
    if (m_ossRecalcPending)
        return;
    // Every finished transfer hears from its tracker, each against all the
    // others: the others give only what the comparison reads, not the facts
    // that take their storage's lock.
    const std::vector<ZVTorrent*>& torrents = m_registry.transfers();
    std::vector<ZVSeedingScheduler::Entry> entries;
    entries.reserve(torrents.size());
    // The size serves as "not found": a transfer outside the registry keeps it and asks for no
    // pass.
    size_t changed = torrents.size();
    for (ZVTorrent* t : torrents) {
        if (t == torrent) {
            changed = entries.size();
            entries.push_back(seedingEntry(*t));
        } else {
            entries.push_back(scoreEntry(*t));
        }
    }
    // The pass is asked for only if the scheduler finds that this score could change a decision
    // under the present limits.
    if (changed < torrents.size() && ZVSeedingScheduler::scoreChangeMatters(entries, changed, ossParams()))
        schedOssRecalcAll();
}

void ZVCoreThread::ossRemovingTorrent(ZVTorrent* torrent)
{
    // Only a running transfer gives up a place when it goes; removing one in another state asks
    // for no pass.
    if (!m_stopping && torrent->getSeedState() == ZVTorrent::SEED_STATE_RUN)
        schedOssRecalcAll();
}

void ZVCoreThread::startedStreaming(ZVTorrent*)
{
    // Which transfer it was does not matter: the pass reads the streamed flag of each one afresh.
    schedOssRecalcAll();
}

void ZVCoreThread::finishedStreaming(ZVTorrent*)
{
    schedOssRecalcAll();
}

void ZVCoreThread::publishComplete(ZVTorrent*)
{
    // Publishing is one of the facts in a seeding entry, so its end calls for a new decision.
    schedOssRecalcAll();
}

void ZVCoreThread::downloadComplete(ZVTorrent*)
{
    // The transfer now counts as finished, and its score starts to matter for the order.
    schedOssRecalcAll();
}

bool ZVCoreThread::hasStreams(ZVTorrent* torrent)
{
    // Without a server there are no streams, so the answer is false.
    return m_server && m_server->hasStreams(torrent);
}

void ZVCoreThread::notifyStreams(ZVTorrent& torrent, uint32_t piece)
{
    if (m_server)
        m_server->notifyStreams(torrent, piece);
}

void ZVCoreThread::closeStreams(ZVTorrent* torrent)
{
    if (m_server)
        m_server->closeStreams(torrent);
}

void ZVCoreThread::removeStartedTorrent(ZVTorrent* torrent)
{
    // The counterpart of addTorrent, which the core's transfer listener calls at the start.
    if (m_server)
        m_server->removeTorrent(torrent);
}

ZVSwarmServer* ZVCoreThread::hostSwarmServer()
{
    // Null while there is no server, so callers must test it.
    return m_server.get();
}

void ZVCoreThread::stopOp1()
{
    // The stop runs ahead of what is queued: creations posted before it
    // still come after it.
    m_closing = true;
    // Connections still being made are stopped before the transfers they might serve are
    // destroyed.
    if (m_server)
        m_server->stopConnectingConns();
    // A copy, because destroyTorrent takes each transfer out of the registry during the loop.
    const std::vector<ZVTorrent*> left(m_registry.transfers());
    for (ZVTorrent* t : left) {
        ZVLOG_OBJ_WARN(this, "Stopping the core thread before all torrents were stopped");
        // Null pointers, since nobody is left to take the statistics or the log.
        destroyTorrent(t, nullptr, nullptr, nullptr, ZVDestroyFlags());
    }
}

void ZVCoreThread::stopOp2()
{
    // Called only if announces were held when the destructor first asked.
    m_netCore->getFinalAnnounceHolder().killAll();
}

void ZVCoreThread::stopOp3()
{
    // Set before the rest is taken apart: from here on a request for a seeding pass does nothing,
    // so none is posted anew.
    m_stopping = true;
    m_inStartup = false;
    // Three keys for three kinds of posts: the start-up timer, the seeding pass, and the
    // creations, settings and answers queued under this object. None of them may run once its
    // targets are gone.
    m_netCore->unschedule(&m_inStartup, false);
    m_netCore->unschedule(&m_maxRun, false);
    m_netCore->unschedule(this, false);
    ZVLOG_OBJ_DEBUG(this, "stopping ZVCoreThread with zvn %lx",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(m_netCore)));
    // What lives on the core thread goes on it.
    m_pendingRestHandler.reset();
    // Cleared before the server goes, so another thread asking meanwhile is not told that it is
    // up.
    m_localServerUp = false;
    m_server.reset();
    // The limiters go before the readers they hold references to, the reverse of the order in the
    // constructor.
    m_localRateLimiter.reset();
    m_remoteRateLimiter.reset();
    m_localUploadReader.reset();
    m_remoteUploadReader.reset();
}
