/*
 * Starts and ends the engine and carries a client's calls, made by transfer id, to transfers that
 * live on the core thread. The constructor does the thread-bound half of its work in createOp on
 * the network core's thread, and stop undoes it there, from the destructor or after a failed
 * creation. Calls by id go through the core thread's registry: a known transfer is called at once,
 * and one still being made can have the call queued behind its creation. Posted work carries ids
 * rather than transfer pointers and looks them up again when it runs, since a transfer may be gone
 * by then. initApp must come before the first engine and endApp after the last.
 */
#include "ZVCore.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <boost/bind/bind.hpp>
#include <boost/filesystem/operations.hpp>

#include "ZVCertDb.h"
#include "ZVConnMan.h"
#include "ZVConnQueue.h"
#include "ZVConnectivity.h"
#include "ZVConnectivityTestRunner.h"
#include "ZVCoreListener.h"
#include "ZVCoreListeners.h"
#include "ZVCoreThread.h"
#include "ZVDnsResolver.h"
#include "ZVExtensionManager.h"
#include "ZVLiveConnListener.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVRand.h"
#include "ZVRateLimiter.h"
#include "ZVResultException.h"
#include "ZVServer.h"
#include "ZVStorage.h"
#include "ZVStorageManager.h"
#include "ZVTorrent.h"
#include "ZVTransferRegistry.h"

namespace {

// Never set back to false, so the shutdown work of endApp is done once per process, however often
// and from however many threads it is called.
std::atomic<bool> g_appEnded(false);

// The soft limit goes up to what the engine may need, never above the hard
// limit and never down.
void raiseOpenFileLimit()
{
    struct rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return;
    // With a soft limit of 256 and a hard limit of 1024 the target becomes 1024; with an unlimited
    // hard limit it stays 2048. A soft limit of 4096 already meets either target and is left as it
    // is.
    const rlim_t wanted = 2048;
    rlim_t target = wanted;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < target)
        target = lim.rlim_max;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= target)
        return;
    // The test above lets an unlimited soft limit through, and setting the target on it would
    // lower it.
    if (lim.rlim_cur == RLIM_INFINITY)
        return;
    // The hard limit is written back as it was read. The result of setrlimit is not looked at: if
    // the system refuses, startup goes on with the old limit.
    lim.rlim_cur = target;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

// Gives ZV_OK as an int, -1 when the certificate store can't be set up, or the failing step's own
// ZVResult. The first failure ends it and the later steps are not run; nothing already started is
// taken down here.
int ZVCore::initApp(const boost::filesystem::wpath& logDirectory, const boost::filesystem::path& certDirectory)
{
    raiseOpenFileLimit();
    ZVRand_init();
    // The log comes up before the certificate store, whose failures are written to it.
    ZVLog_initApp(boost::filesystem::path(logDirectory));
    try {
        ZVCertDb_init(certDirectory);
    } catch (const boost::filesystem::filesystem_error& e) {
        ZVLOG_DEBUG("could not create certificate file : %s", e.what());
        return -1;
    } catch (...) {
        ZVLOG_DEBUG("could not create certificate file");
        return -1;
    }
    const ZVResult r = ZVExtensionManager::initApp();
    if (r != ZV_OK)
        return static_cast<int>(r);
    const ZVResult pex = ZVConnMan::initApp();
    if (pex != ZV_OK)
        return static_cast<int>(pex);
    // After peer exchange: the live-stream messages are extension 2.
    ZVExtensionManager::registerCallback(ZVLiveConnListener::NAME, new ZVLiveConnListener());
    return static_cast<int>(ZV_OK);
}

void ZVCore::endApp()
{
    // The exchange sets the flag and reads its old value in one step, so of two threads arriving
    // together exactly one sees false and goes on.
    if (g_appEnded.exchange(true))
        return;
    // The reverse of the order in initApp, with the log going down last.
    ZVExtensionManager::endApp();
    ZVLog_endApp();
}

ZVCore* ZVCore::create(ZVCoreListener* listener, const ZVProxySettings* proxy,
                       const boost::filesystem::wpath& dataDirectory, uint16_t corePort, uint16_t localPort, bool flag,
                       const std::vector<char>& peerId)
{
    return create(listener, proxy, dataDirectory, corePort, localPort, flag, peerId, ZVCoreOptions());
}

ZVCore* ZVCore::create(ZVCoreListener* listener, const ZVProxySettings* proxy,
                       const boost::filesystem::wpath& dataDirectory, uint16_t corePort, uint16_t localPort, bool flag,
                       const std::vector<char>& peerId, const ZVCoreOptions& options)
{
    // Turns a ZVException from the constructor, such as the one fail() raises, into a null return.
    // Exceptions of other types, std::bad_alloc for one, still reach the caller, so null is not
    // the sole sign of failure.
    try {
        return new ZVCore(listener, proxy, dataDirectory, corePort, localPort, flag, peerId, options);
    } catch (const ZVException& e) {
        ZVLOG_ERROR("%s", e.toStr().c_str());
        return nullptr;
    }
}

ZVCoreOptions::ZVCoreOptions()
    : bindAddress("0.0.0.0"), loopbackIsInternet(false), finalAnnounceWaitMs(ZVCoreThread::FINAL_ANNOUNCE_WAIT_MS)
{
}

ZVCore::ZVCore(ZVCoreListener* listener, const ZVProxySettings* proxy, const boost::filesystem::wpath& dataDirectory,
               uint16_t corePort, uint16_t localPort, bool flag, const std::vector<char>& peerId,
               const ZVCoreOptions& options)
    : m_peerId(20, '\0'), m_listener(listener), m_storageManager(new ZVStorageManager()), m_corePort(corePort),
      m_lastExternalAddress(0), m_registry(nullptr), m_connQueue(new ZVConnQueue()),
      m_options(options)
{
    ZVLOG_OBJ_INFO(this, "Creating ZVCore");
    boost::shared_ptr<ZVNetCoreListener> netCoreListener(new ZVCoreNetCoreListener(this));

    // The data directory holds the fast-resume records, which decide which
    // pieces count as verified: created for the user only, never opened up.
    bool haveDir = false;
    try {
        // This overload throws on errors such as a parent that may not be read, while a path that
        // doesn't exist just gives false.
        haveDir = boost::filesystem::is_directory(dataDirectory);
        if (!haveDir) {
            const std::string narrow = boost::filesystem::path(dataDirectory).string();
            // mkdir makes the last level alone, so a missing parent means failure. The second look
            // accepts a directory that someone else created between the first look and the mkdir.
            // A directory that was there already keeps its mode.
            haveDir = ::mkdir(narrow.c_str(), 0700) == 0 || boost::filesystem::is_directory(dataDirectory);
        }
    } catch (const boost::filesystem::filesystem_error& e) {
        ZVLOG_OBJ_DEBUG(this, "Boost filesystem error: %s", e.what());
        haveDir = false;
    }
    if (!haveDir) {
        ZVLOG_OBJ_ERROR(this, "can't create fast resume directory");
        fail();
    }

    std::string id(peerId.begin(), peerId.end());
    // An empty id starts as these 8 characters and needs 12 more. Each round adds 1 to 8 hex
    // digits, without padding, so at least two rounds run; two rounds of 7 digits give 22
    // characters, cut to 20 below. An id given with more than 20 bytes keeps its first 20, and a
    // shorter one is filled up in the same way.
    if (id.empty())
        id = "-ZV2514-";
    while (id.size() < 20) {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%X", ZVRand_getRand(0x7fffffff));
        id += hex;
    }
    m_peerId.assign(id.begin(), id.begin() + 20);

    // The network core gets a bare pointer to the queue, so the queue must outlive it. The
    // destructor frees them in that order.
    m_netCore.reset(ZVNetCore::create(m_connQueue.get(), netCoreListener));
    if (!m_netCore)
        fail();
    m_resolver.reset(new ZVDnsResolver());

    // Stays -1 unless createOp gets to its very end. The op writes to this local and reads the
    // arguments wrapped in cref without copying them, which works because schedBlock doesn't
    // return before the op has run.
    int result = -1;
    if (m_netCore->schedBlock(boost::bind(&ZVCore::createOp, this, proxy, flag, boost::cref(dataDirectory), corePort,
                                          localPort, boost::cref(netCoreListener), &result),
                              false) != ZV_OK)
        result = -1;
    // C++ runs no destructor for an object whose constructor throws, so the stop that ~ZVCore
    // would ask for has to be asked for here.
    if (result != 1) {
        // What the op built goes on the thread it was built on.
        m_netCore->schedBlock(boost::bind(&ZVCore::stop, this), false);
        fail();
    }
}

// Leaves by exception and never returns to the caller. The constructor depends on that: it uses
// m_netCore straight after the null check that calls this.
void ZVCore::fail()
{
    ZVLOG_OBJ_ERROR(this, "core creation failed");
    // The members built so far go in reverse order, the network core's
    // thread is joined and the listener deleted with the half-built engine.
    ZV_THROW("core creation failed", ZV_FAILURE);
}

// The half of the constructor that runs on the network core's thread. It reports through result
// alone: an early return or a caught exception leaves the caller's -1 in place, and the
// constructor then tears down whatever was built. Catching here keeps a failure from escaping into
// that thread's loop.
void ZVCore::createOp(const ZVProxySettings* proxy, bool flag, const boost::filesystem::wpath& dataDirectory,
                      uint16_t corePort, uint16_t localPort,
                      const boost::shared_ptr<ZVNetCoreListener>& netCoreListener, int* result)
{
    try {
        m_announceServices.reset(new ZVCoreAnnounceServices(this));
        // Built before the core thread, which is handed a reference to it; stop takes them down
        // the other way round.
        m_connectivity.reset(new ZVConnectivity(*m_netCore, proxy, corePort, m_resolver.get()));
        boost::shared_ptr<ZVCoreThreadListener> coreThreadListener(new ZVCoreCoreThreadListener(this));
        ZVCoreThread::Options options;
        boost::system::error_code ec;
        // Takes a numeric IPv4 or IPv6 address and resolves no host names. With an error code
        // passed in, a bad string sets ec instead of throwing.
        const boost::asio::ip::address bind = boost::asio::ip::make_address(m_options.bindAddress, ec);
        if (ec) {
            ZVLOG_OBJ_ERROR(this, "bad bind address %s", m_options.bindAddress.c_str());
            return;
        }
        options.bindAddress = bind;
        options.clock = m_options.clock;
        options.loopbackIsInternet = m_options.loopbackIsInternet;
        options.localPolicyDomains = m_options.localPolicyDomains;
        options.finalAnnounceWaitMs = m_options.finalAnnounceWaitMs;
        // The storage manager, connection queue, connectivity and resolver are passed as bare
        // pointers or references, so all four have to stay alive until this object is gone.
        m_coreThread.reset(new ZVCoreThread(corePort, localPort, dataDirectory, m_peerId, m_storageManager.get(),
                                            *m_connectivity, m_connQueue.get(), coreThreadListener, netCoreListener,
                                            flag, *m_resolver, options));
        m_registry = &m_coreThread->getRegistry();
        // Stored once construction is complete. The release order makes the finished object
        // visible to a thread that reads the pointer with acquire order.
        m_liveCoreThread.store(m_coreThread.get(), std::memory_order_release);
        // Every transfer would fail without a swarm listener.
        if (!m_coreThread->hasServer())
            return;
        m_dataDirectory = dataDirectory;
        m_corePort = corePort;
        setMaxUlRate(0);
        *result = 1;
    } catch (const ZVException& e) {
        ZVLOG_OBJ_ERROR(this, "%s", e.toStr().c_str());
    } catch (const std::exception& e) {
        ZVLOG_OBJ_ERROR(this, "%s", e.what());
    }
}

ZVCore::~ZVCore()
{
    if (m_netCore) {
        // Waits for stop, so the core thread and its transfers are gone before the rest of the
        // engine is taken apart.
        m_netCore->schedBlock(boost::bind(&ZVCore::stop, this), false);
        if (m_testRunner)
            m_netCore->unschedule(m_testRunner.get(), false);
        // Test requests posted while no runner existed carry the engine.
        m_netCore->unschedule(this, false);
        // The runner's sockets complete on the network core's thread: the
        // runner goes there, never beside a handler that is closing one.
        m_netCore->schedBlock(boost::bind(&ZVCore::dropTestRunner, this), false);
    }
    // The network core's thread ends before what its ops could still touch.
    m_testRunner.reset();
    // Transfers were handed these services at their creation, so the engine lets go of them after
    // stop has ended the core thread.
    m_announceServices.reset();
    m_netCore.reset();
    m_resolver.reset();
    // Freed after the network core, which was built with a bare pointer to this queue.
    m_connQueue.reset();
}

// A separate method so that it can be bound as an op for the network core's thread. Without a
// runner it does nothing.
void ZVCore::dropTestRunner() { m_testRunner.reset(); }

// Also runs on an engine that createOp left half built, so every step has to cope with a member
// that was never set; resetting an empty pointer is harmless.
void ZVCore::stop()
{
    ZVLOG_OBJ_DEBUG(this, "destroying speedSense");
    ZVLOG_OBJ_DEBUG(this, "clearing coreThreads");
    // Cleared before the core thread is destroyed, so that whoever reads this pointer from here on
    // finds null instead of an object on its way out.
    m_liveCoreThread.store(nullptr, std::memory_order_release);
    // Goes before the connectivity and the storage manager below, since it was built on both of
    // them.
    m_coreThread.reset();
    ZVLOG_OBJ_DEBUG(this, "destroying ZVServer");
    ZVLOG_OBJ_DEBUG(this, "destroying ZVConnectivity");
    m_connectivity.reset();
    ZVLOG_OBJ_DEBUG(this, "destroying ZVStorageManager");
    m_storageManager.reset();
    ZVLOG_OBJ_DEBUG(this, "Finished ZVCore::stop");
}

// Shared by the two argument types. It uses m_coreThread without a check, so callers test it
// first. Unlike postTorrent, it hands back the outcome of the creation itself.
template <class Args>
ZVResult ZVCore::addTorrent(const Args& args, unsigned int* id)
{
    // The core thread registers it under its id before anything of it runs.
    return m_coreThread->createTorrent(new ZVCoreTorrentListener(this), args, m_announceServices, nullptr, id);
}

ZVResult ZVCore::createTorrent(const ZVMetaInfoTorrentArgs& args, unsigned int* id)
{
    if (!m_coreThread)
        return ZV_FAILURE;
    return addTorrent(args, id);
}

ZVResult ZVCore::createLiveStreamTorrent(const ZVLiveStreamTorrentArgs& args, unsigned int* id)
{
    if (!m_coreThread)
        return ZV_FAILURE;
    return addTorrent(args, id);
}

// ZV_OK here means the creation was accepted, not that it worked. The id is handed out at once and
// can be used in further calls while the transfer is being made; a later failure reaches the
// client's listener through onCreateFailed, with the same id.
template <class Args>
ZVResult ZVCore::postTorrent(const Args& args, unsigned int* id)
{
    if (!m_coreThread)
        return ZV_FAILURE;
    const unsigned int number = m_coreThread->postCreateTorrent(
        new ZVCoreTorrentListener(this), args, m_announceServices, [this](unsigned int failed, ZVResult result) {
            if (m_listener)
                m_listener->onCreateFailed(failed, result);
        });
    if (id != nullptr)
        *id = number;
    return ZV_OK;
}

ZVResult ZVCore::postCreateTorrent(const ZVMetaInfoTorrentArgs& args, unsigned int* id)
{
    return postTorrent(args, id);
}

ZVResult ZVCore::postCreateLiveStreamTorrent(const ZVLiveStreamTorrentArgs& args, unsigned int* id)
{
    return postTorrent(args, id);
}

// A null result has two meanings, and pending tells them apart: true for an id whose transfer is
// still being created, false for one that is unknown. Callers that treat both alike may pass no
// pointer.
ZVTorrent* ZVCore::lookupTorrent(unsigned int id, bool* pending)
{
    if (m_registry == nullptr) {
        if (pending != nullptr)
            *pending = false;
        return nullptr;
    }
    return m_registry->findById(id, pending);
}

// Passes true where lookupTorrent leaves the default. The op of postDestroyTorrent counts on this
// lookup still finding an id after hide() was called on it.
ZVTorrent* ZVCore::lookupOnCoreThread(unsigned int id)
{
    return m_registry != nullptr ? m_registry->findById(id, nullptr, true) : nullptr;
}

// Gives 0 when there is no registry, so callers can't take 0 for a transfer's id.
unsigned int ZVCore::lookupTorrentId(ZVTorrent* torrent)
{
    return m_registry != nullptr ? m_registry->idOf(torrent) : 0;
}

namespace {

// The body of every per-transfer call of the engine: finds the transfer of
// the id and runs f on it, on the client's thread. What has to run on the
// core thread the transfer's own calls post there; its getters read what it
// publishes for any thread. An unknown id gets fallback, and a call that
// answers nothing learns whether the id was known.
template <class R, class F>
R coreForward(ZVCore& core, unsigned int id, R fallback, F f)
{
    // No pending flag is asked for, so a transfer still being made counts as unknown: its download
    // count, for example, reads 0 until the creation has run. The type of fallback also fixes the
    // return type, which is why callers write 0u.
    ZVTorrent* t = core.lookupTorrent(id);
    return t != nullptr ? f(*t) : fallback;
}

// A transfer whose creation is still on its way to the core thread gets
// the call there, after its creation: f is then kept by value.
template <class F>
bool coreForward(ZVCore& core, unsigned int id, F f)
{
    bool pending = false;
    ZVTorrent* t = core.lookupTorrent(id, &pending);
    if (t != nullptr) {
        f(*t);
        return true;
    }
    // With no core thread left, a pending creation can't be followed, and the call is reported as
    // unknown.
    ZVCoreThread* thread = pending ? core.getCoreThread() : nullptr;
    if (thread == nullptr)
        return false;
    // Captured as a pointer, because capturing the reference core by value would copy the engine
    // itself.
    ZVCore* engine = &core;
    // The last argument is the owner the op is filed under, the same kind of tag that unschedule
    // takes to remove waiting ops.
    thread->getNetCore().sched(
        [engine, id, f] {
            if (ZVTorrent* made = engine->lookupOnCoreThread(id))
                f(*made);
        },
        0u, thread);
    // True means the call was run or queued. If the creation fails meanwhile, the lookup in the op
    // finds nothing and f is dropped without a word.
    return true;
}

}  // namespace

void ZVCore::startTorrent(unsigned int id, bool resumeCheck, bool startAsleep)
{
    coreForward(*this, id, [=](ZVTorrent& t) { t.safeStart(resumeCheck, startAsleep); });
}

void ZVCore::sleepTorrent(unsigned int id)
{
    coreForward(*this, id, [](ZVTorrent& t) { t.sleep(); });
}

void ZVCore::wakeTorrent(unsigned int id)
{
    // Logged when the id is neither known nor pending; a wake queued behind a creation counts as
    // delivered.
    if (!coreForward(*this, id, [](ZVTorrent& t) { t.wake(); }))
        ZVLOG_OBJ_ERROR(this, "trying to wake NULL torrent");
}

// Blocks until the destroy has run when the creation is still queued. For an unknown id it returns
// with the three output objects untouched, so callers should hand them in already initialised.
void ZVCore::destroyTorrentAndDelete(unsigned int id, ZVPeerTypeMap* rawStatsOut, ZVPeerTypeMap* validStatsOut,
                                     ZVBuf* logInfoOut, const ZVDestroyFlags& flags)
{
    bool pending = false;
    ZVTorrent* t = lookupTorrent(id, &pending);
    if (t == nullptr && pending && m_coreThread) {
        // Its creation is still queued on the core thread: the destroy
        // waits behind it there.
        ZVCoreThread* ct = m_coreThread.get();
        // Capturing by reference is right here because schedBlock holds this frame, and with it
        // the output pointers and flags, until the op is done. The creation may have failed by
        // then, in which case nothing is destroyed.
        ct->getNetCore().schedBlock(
            [&] {
                if (ZVTorrent* made = lookupTorrent(id))
                    ct->destroyTorrent(made, rawStatsOut, validStatsOut, logInfoOut, flags);
            },
            false);
        return;
    }
    if (t == nullptr)
        return;
    ZVLOG_OBJ_DEBUG(this, "destroying and deleting torrent");
    // The core thread takes it out of the registry, id and all.
    m_coreThread->safeDestroyTorrent(t, rawStatsOut, validStatsOut, logInfoOut, flags);
}

void ZVCore::destroyTorrent(unsigned int id, ZVPeerTypeMap* rawStatsOut, ZVPeerTypeMap* validStatsOut,
                            ZVBuf* logInfoOut)
{
    destroyTorrentAndDelete(id, rawStatsOut, validStatsOut, logInfoOut, ZVDestroyFlags());
}

// Doesn't wait for the destroy. When the id can't be hidden, answer runs at once on the caller's
// thread with a default result; otherwise it runs on the core thread after the transfer is gone.
// The client's callback must therefore cope with either thread.
void ZVCore::postDestroyTorrent(unsigned int id, const ZVDestroyFlags& flags, const DestroyAnswer& answer)
{
    ZVCoreThread* thread = getCoreThread();
    // Hiding comes before posting, so client lookups stop seeing the transfer as soon as this call
    // has accepted it, not when the op gets its turn.
    if (thread == nullptr || m_registry == nullptr || !m_registry->hide(id)) {
        answer(ZVDestroyedTransfer());
        return;
    }
    ZVLOG_OBJ_DEBUG(this, "posting the destroy of torrent %u", id);
    // Looked up again on the core thread: ids are never reused, and a stop
    // that ran first has destroyed the transfer already.
    ZVCore* engine = this;
    thread->getNetCore().sched(
        [engine, thread, id, flags, answer] {
            ZVDestroyedTransfer out;
            if (ZVTorrent* t = engine->lookupOnCoreThread(id)) {
                // Set when the transfer was really found, so the client can tell empty statistics
                // from an id that was already gone.
                out.known = true;
                thread->destroyTorrent(t, &out.raw, &out.valid, &out.log, flags);
            }
            answer(out);
        },
        0u, thread);
}

// Queues an empty op and waits for it. Ops run in the order they were queued, so those posted
// earlier are done when this returns. On the core thread itself it returns at once, since waiting
// there would wait for itself.
void ZVCore::waitForPosted()
{
    ZVCoreThread* thread = getCoreThread();
    if (thread != nullptr && !thread->getNetCore().isCurrentThread())
        thread->getNetCore().schedBlock([] {}, false);
}

void ZVCore::requestSeeds(unsigned int id)
{
    coreForward(*this, id, [](ZVTorrent& t) { t.safeRequestNow(true); });
}

void ZVCore::setMaxHttpConns(unsigned int id, unsigned int count)
{
    coreForward(*this, id, [=](ZVTorrent& t) { t.safeSetMaxHttpConns(count); });
}

void ZVCore::setNoP2P(unsigned int id, bool on)
{
    coreForward(*this, id, [=](ZVTorrent& t) { t.safeSetNoP2P(on); });
}

void ZVCore::setSpToken(unsigned int id, const std::string& token)
{
    // The capture copies the string, which is needed because f may run on the core thread after
    // the caller's string is gone. The other setters with strings do the same.
    coreForward(*this, id, [token](ZVTorrent& t) { t.safeSetSpToken(token); });
}

void ZVCore::setTrackerToken(unsigned int id, const std::string& token, const std::string& tracker, uint16_t port)
{
    coreForward(*this, id, [token, tracker, port](ZVTorrent& t) { t.safeSetTrackerToken(token, tracker, port); });
}

void ZVCore::setLiveStreamData(unsigned int id, unsigned int pieceRateMs, unsigned int blockDivisor,
                               unsigned int serviceDelayMs, long long liveStartTime, unsigned int pieceExpirationMs)
{
    coreForward(*this, id, [=](ZVTorrent& t) {
        // Milliseconds become microseconds, so 2000 turns into 2000000. The cast comes before the
        // multiplication because a 32-bit product would wrap above 4294967 ms, a little under 72
        // minutes. liveStartTime is passed on unscaled.
        t.safeSetLiveStreamData(static_cast<uint64_t>(pieceRateMs) * 1000, blockDivisor,
                                static_cast<uint64_t>(serviceDelayMs) * 1000, liveStartTime,
                                static_cast<uint64_t>(pieceExpirationMs) * 1000);
    });
}

void ZVCore::setTargetRates(unsigned int id, unsigned int streamedRate, unsigned int idleRate)
{
    coreForward(*this, id, [=](ZVTorrent& t) { t.setTargetRates(streamedRate, idleRate); });
}

void ZVCore::setSequentialDownload(unsigned int id, bool on)
{
    coreForward(*this, id, [=](ZVTorrent& t) { t.setSequentialDownload(on); });
}

void ZVCore::setLastPlayTime(unsigned int id, long long time)
{
    if (!coreForward(*this, id, [=](ZVTorrent& t) { t.setLastPlayTime(time); }))
        ZVLOG_OBJ_WARN(this, "setting last play time on unknown torrent");
}

void ZVCore::setSourceUrl(unsigned int id, const std::string& url)
{
    coreForward(*this, id, [url](ZVTorrent& t) { t.setSourceUrl(url); });
}

unsigned int ZVCore::getNumDownloads(unsigned int id)
{
    return coreForward(*this, id, 0u,
                       [](ZVTorrent& t) { return static_cast<unsigned int>(t.getNumDownloads()); });
}

unsigned int ZVCore::getNumSeeds(unsigned int id)
{
    return coreForward(*this, id, 0u, [](ZVTorrent& t) {
        // A transfer without a connection manager gives 0, the same answer as an unknown id.
        return t.getConnMan() != nullptr ? static_cast<unsigned int>(t.getConnMan()->getNumSeeds()) : 0u;
    });
}

bool ZVCore::getBeingStreamed(unsigned int id)
{
    return coreForward(*this, id, false, [](ZVTorrent& t) { return t.getBeingStreamed(); });
}

unsigned int ZVCore::getUploadRate(unsigned int id)
{
    return coreForward(*this, id, 0u, [](ZVTorrent& t) { return t.getUploadRate(); });
}

unsigned int ZVCore::getBitRate(unsigned int id)
{
    return coreForward(*this, id, 0u, [](ZVTorrent& t) { return t.getBitRate(); });
}

unsigned int ZVCore::getTimeRemaining(unsigned int id)
{
    return coreForward(*this, id, 0u, [](ZVTorrent& t) { return t.getTimeRemaining(); });
}

unsigned int ZVCore::getPctAvailableOnPeers(unsigned int id)
{
    return coreForward(*this, id, 0u, [](ZVTorrent& t) { return t.getPctAvailableOnPeers(); });
}

uint64_t ZVCore::getUnverifiedBytecount(unsigned int id)
{
    // An unknown id gives the largest 64-bit value instead of 0, because 0 is a real answer for a
    // transfer with nothing left to verify.
    return coreForward(*this, id, ~static_cast<uint64_t>(0),
                       [](ZVTorrent& t) { return t.getUnverifiedBytecount(); });
}

ZVPeerTypeMap ZVCore::getRawStats(unsigned int id)
{
    return coreForward(*this, id, ZVPeerTypeMap(), [](ZVTorrent& t) { return t.getRawStats(); });
}

ZVPeerRates ZVCore::getPeerRates(unsigned int id)
{
    return coreForward(*this, id, ZVPeerRates(), [](ZVTorrent& t) { return t.safeGetPeerRates(); });
}

void ZVCore::readTransferFigures(const std::vector<unsigned int>& ids,
                                 const boost::function<void(const ZVTransferFiguresList&)>& answer)
{
    // The transfers live on the core thread's network core, not this one's.
    ZVCoreThread* thread = getCoreThread();
    ZVNetCore* net = thread != nullptr ? &thread->getNetCore() : nullptr;
    if (net == nullptr) {
        // With no core thread the client still gets its answer, an empty list, on its own thread
        // and before this returns.
        answer(ZVTransferFiguresList());
        return;
    }
    // Each transfer is looked up again on the core thread, which destroys
    // them: one gone meanwhile is left out. An engine stopping meanwhile
    // answers nothing.
    auto read = [this, net, ids, answer] {
        if (getCoreThread() == nullptr)
            return;
        // Entries follow the order of ids, and an id given twice appears twice. Since some may be
        // left out, the list can be shorter than ids, so readers must match entries by their id
        // and not by position.
        ZVTransferFiguresList out;
        out.reserve(ids.size());
        for (unsigned int id : ids) {
            ZVTorrent* t = lookupOnCoreThread(id);
            // Figures are read directly, which is sound on the transfer's own thread alone: one
            // tied to another network core is skipped, while one with none set is still read.
            if (t == nullptr || (t->getNetCore() != nullptr && t->getNetCore() != net))
                continue;
            ZVTransferFigures f;
            f.id = id;
            f.peerRates = t->getPeerRates();
            f.beingStreamed = t->beingStreamed();
            out.push_back(f);
        }
        answer(out);
    };
    // Called on the core thread, this answers before it returns. From elsewhere the op is queued
    // with its own copy of ids and answer, filed under the engine.
    if (net->isCurrentThread())
        read();
    else
        net->sched(read, 0u, this);
}

bool ZVCore::getTorrentKey(unsigned int id, boost::array<char, 32>* key)
{
    // False covers an unknown id, a transfer without a key and a key shorter than 32 bytes, and
    // key is then left untouched. Of a longer key the first 32 bytes are copied. A null key just
    // asks whether there is one.
    return coreForward(*this, id, false, [key](ZVTorrent& t) {
        std::vector<char> k;
        if (!t.getKey(&k) || k.size() < 32)
            return false;
        if (key != nullptr)
            std::copy(k.begin(), k.begin() + 32, key->begin());
        return true;
    });
}

void ZVCore::getTorrentLogInfo(unsigned int id, ZVBuf* buffer)
{
    // Never posted: the buffer is the caller's only until this returns.
    ZVTorrent* torrent = lookupTorrent(id);
    if (torrent == nullptr)
        return;
    // The logger lives on the core thread.
    ZVNetCore* core = torrent->getNetCore();
    // On the transfer's own thread the log is saved directly, because a blocking op queued there
    // would wait for the very thread it has to run on.
    if (core == nullptr || core->isCurrentThread())
        torrent->saveLogInfo(buffer);
    else
        core->schedBlock([torrent, buffer] { torrent->saveLogInfo(buffer); }, false);
}

void ZVCore::readTorrentLogInfo(unsigned int id, const boost::function<void(const ZVBuf*)>& answer)
{
    bool pending = false;
    ZVTorrent* found = lookupTorrent(id, &pending);
    ZVCoreThread* thread = pending ? getCoreThread() : nullptr;
    // One still being made is read after its creation, on the core thread.
    ZVNetCore* net = found != nullptr ? found->getNetCore() : thread != nullptr ? &thread->getNetCore() : nullptr;
    // Answered on the spot when there is nothing to wait for: the id is neither known nor pending,
    // there is no network core to post to, or this is already the right thread.
    if ((found == nullptr && thread == nullptr) || net == nullptr || net->isCurrentThread()) {
        ZVBuf log;
        if (found != nullptr)
            found->saveLogInfo(&log);
        // Null means no such transfer, which differs from a log that is empty. The buffer is a
        // local, so it is good during the call to answer and must be copied to be kept.
        answer(found != nullptr ? &log : nullptr);
        return;
    }
    // Looked up again on the core thread, which destroys transfers: a
    // destroy asked after this read runs after it, so the log is the one
    // the transfer had up to then.
    net->sched(
        [this, id, net, answer] {
            ZVTorrent* t = lookupOnCoreThread(id);
            // A transfer tied to another network core can't be read from this thread and is
            // answered as if it were gone.
            if (t == nullptr || t->getNetCore() != net) {
                answer(nullptr);
                return;
            }
            ZVBuf log;
            t->saveLogInfo(&log);
            answer(&log);
        },
        0u, this);
}

void ZVCore::setMaxUlRate(unsigned int bytesPerSecond)
{
    if (m_coreThread)
        m_coreThread->setMaxUlRate(bytesPerSecond);
}

void ZVCore::setUploadThrottle(unsigned int on)
{
    if (!m_coreThread)
        return;
    // The limiters live on the core thread: the flag goes there.
    ZVCoreThread* ct = m_coreThread.get();
    // Zero sets the cap and any other value lifts it.
    const bool capped = on == 0;
    ct->getNetCore().sched(
        [ct, capped] {
            // There are two limiters, chosen by the flag, and either may be absent; the same
            // setting goes to both.
            if (ZVRateLimiter* l = ct->getRateLimiter(false))
                l->setCapped(capped);
            if (ZVRateLimiter* l = ct->getRateLimiter(true))
                l->setCapped(capped);
        },
        0u, ct);
}

void ZVCore::setOssParams(unsigned int maxRun, unsigned int minSeeds, float seedChangeThreshold)
{
    if (m_coreThread)
        m_coreThread->setOssParams(maxRun, minSeeds, seedChangeThreshold);
}

void ZVCore::sendHttpResponse(uint64_t requestId, unsigned int status, const std::string& contentType,
                              const std::vector<char>& body)
{
    if (m_coreThread)
        m_coreThread->safeSendHttpResponse(requestId, status, contentType, body);
}

void ZVCore::sendRtmpResponse(uint64_t requestId, ZVResult result, const ZVTorrentHash& hash)
{
    if (m_coreThread)
        m_coreThread->safeSendRtmpResponse(requestId, result, hash);
}

void ZVCore::sendHttpStream(uint64_t requestId, const std::string& infoHash, const std::string& streamKey)
{
    // The server and the HTTP server's streams live on the core thread.
    if (!m_coreThread)
        return;
    ZVCoreThread* ct = m_coreThread.get();
    ct->getNetCore().sched(
        [ct, requestId, infoHash, streamKey] {
            // The server is fetched when the op runs, not when it is posted. If there is none at
            // that moment, the request is dropped.
            if (ZVServer* s = ct->getServer())
                s->sendHttpStream(requestId, infoHash, streamKey);
        },
        0u, ct);
}

void ZVCore::proxyHttpStream(uint64_t requestId, const std::string& url)
{
    if (!m_coreThread)
        return;
    ZVCoreThread* ct = m_coreThread.get();
    ct->getNetCore().sched(
        [ct, requestId, url] {
            if (ZVServer* s = ct->getServer())
                s->proxyHttpStream(requestId, url);
        },
        0u, ct);
}

void ZVCore::registerRestHandler(const boost::shared_ptr<ZVRestHandler>& handler)
{
    if (!m_coreThread) {
        ZVLOG_OBJ_ERROR(this, "Got a rest handler with no core thread");
        return;
    }
    m_coreThread->registerRestHandler(handler);
}

bool ZVCore::isLocalServerUp()
{
    return m_coreThread && m_coreThread->isLocalServerUp();
}

void ZVCore::runConnectivityTest(const char* lowUrl, const char* highUrl,
                                 const boost::shared_ptr<ZVConnectivityTestRunnerListener>& listener)
{
    if (!m_netCore)
        return;
    // Copied into strings before posting, because the caller's characters need not outlive this
    // call. A null URL becomes an empty string.
    const std::string low = lowUrl != nullptr ? lowUrl : "";
    const std::string high = highUrl != nullptr ? highUrl : "";
    // Filed under the runner current now, or under the engine when there is
    // none, so that either the next request or the engine's end removes it.
    ZVConnectivityTestRunner* current = m_testRunner.get();
    // Unlike the bind in the constructor, this one copies its arguments, since sched returns
    // without waiting for the op.
    m_netCore->sched(boost::bind(&ZVCore::startConnectivityTest, this, low, high, listener), 0u,
                     current != nullptr ? static_cast<void*>(current) : static_cast<void*>(this));
}

// Runs on the network core's thread, where the runner is also dropped at the engine's end.
void ZVCore::startConnectivityTest(const std::string& lowUrl, const std::string& highUrl,
                                   const boost::shared_ptr<ZVConnectivityTestRunnerListener>& listener)
{
    // Removes what is still queued for the old runner, including test requests filed under it,
    // before it is replaced.
    if (m_testRunner)
        m_netCore->unschedule(m_testRunner.get(), false);
    boost::shared_ptr<ZVConnectivityTestRunnerListener> adapter(
        new ZVCoreConnectivityTestRunnerListener(listener));
    // The new runner is constructed before reset deletes the old one, so for a moment both exist.
    m_testRunner.reset(new ZVConnectivityTestRunner(m_netCore.get(), lowUrl, highUrl, adapter));
    m_testRunner->run();
}

void ZVCore::runProfileTests(unsigned int value, const boost::shared_ptr<ZVCoreProfileTestListener>& listener)
{
    if (!m_connectivity)
        return;
    boost::shared_ptr<ZVConnectivityProfileTestListener> adapter(
        new ZVCoreConnectivityProfileTestListener(listener));
    m_connectivity->runProfileTests(value, adapter);
}

void ZVCore::setProfileUrls(const std::string& downloadUrl, const std::string& uploadUrl,
                            const std::string& firewallUrl, const std::string& ipUrl, const std::string& stuntServers,
                            const std::string& stunServers)
{
    if (m_connectivity)
        m_connectivity->setProfileUrls(downloadUrl, uploadUrl, firewallUrl, ipUrl, stuntServers, stunServers);
}

void ZVCore::gotInternalAddress(const ZVNetAddr*) {}

// Gives 1 when the file is gone or its removal has been queued, and -1 when the removal was
// refused or failed. A transfer in use keeps its file, since it still works with the records in
// it.
int ZVCore::deleteFastResumeFile(const boost::filesystem::wpath& directory, const ZVTorrentHash& hash)
{
    if (m_registry != nullptr && m_registry->findByHash(hash) != nullptr) {
        ZVCoreThread* thread = getCoreThread();
        // Only a transfer already hidden, whose destroy was posted earlier, lets the removal go
        // on; with an active one the answer is -1.
        if (thread == nullptr || !m_registry->hashHidden(hash))
            return -1;
        // Its destroy is on its way to the core thread: the removal follows
        // it there (and is refused again if a new transfer took the hash).
        ZVCore* engine = this;
        // On the core thread this method runs a second time. By then the destroy queued ahead of
        // it has normally taken the hash out of the registry, and the removal below is reached.
        // The result of that second run goes nowhere, so a 1 returned from here means queued, not
        // removed.
        thread->getNetCore().sched([engine, directory, hash] { engine->deleteFastResumeFile(directory, hash); },
                                   0u, thread);
        return 1;
    }
    try {
        // Two names come back, and the first alone is removed.
        const std::pair<boost::filesystem::wpath, boost::filesystem::wpath> names =
            ZVStorage::createFastResumeFileName(hash, directory, m_dataDirectory);
        boost::system::error_code ec;
        boost::filesystem::remove(names.first, ec);
        // A file that wasn't there counts as removed, so deleting twice gives 1 both times.
        if (ec && ec != boost::system::errc::no_such_file_or_directory) {
            ZVLOG_OBJ_DEBUG(this, "failed to remove fast resume file : %s", ec.message().c_str());
            return -1;
        }
    } catch (const std::exception& e) {
        ZVLOG_OBJ_DEBUG(this, "failed to remove fast resume file : %s", e.what());
        return -1;
    }
    return 1;
}

uint16_t ZVCore::getSwarmPort() const
{
    // 0 stands for no swarm port, as when the core thread is gone.
    return m_coreThread ? m_coreThread->getSwarmPort() : 0;
}
