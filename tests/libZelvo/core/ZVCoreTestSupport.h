#pragma once

// Shared by the engine's tests: a listener that records every event and lets
// a test wait for one, real packages made by the packager from files on
// disk, free ports and the process's thread count.

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem.hpp>
#include <boost/function.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVBuf.h"
#include "ZVCore.h"
#include "ZVCoreListener.h"
#include "ZVMetaInfo.h"
#include "ZVPackageTestSupport.h"
#include "ZVPackager.h"
#include "ZVStreamEncrypter.h"
#include "ZVTestPorts.h"

namespace zvtest {

struct CoreEvent {
    std::string kind;
    unsigned int id;
    uint64_t value;
    uint64_t total;
};

// Records the engine's events; any thread.
class RecordingCoreListener : public ZVCoreListener {
public:
    void onTorrentStarted(unsigned int id, uint64_t bytesDone) override { add("started", id, bytesDone); }
    void onTrackerConnectFailure(unsigned int id) override { add("trackerConnectFailure", id, 0); }
    void onTrackerError(unsigned int id, int code) override { add("trackerError", id, static_cast<uint64_t>(code)); }
    void onBytesArrived(unsigned int id, uint64_t amountHave, uint64_t totalSize, const ZVPeerTypeMap*,
                        int) override
    {
        add("bytesArrived", id, amountHave, totalSize);
    }
    void onPeerProgress(unsigned int id, unsigned int perMille) override { add("peerProgress", id, perMille); }
    void onStatusUpdate(unsigned int id, ZVTorrentStatusCode code) override
    {
        add("status", id, static_cast<uint64_t>(code));
    }
    void onIpUpdate(unsigned int address) override { add("ip", 0, address); }
    void onProxyHttpError(unsigned int status, ZVResult) override { add("proxyHttpError", 0, status); }
    void onDieCommand() override { add("die", 0, 0); }
    void onStreamedPackageOpen(unsigned int id) override { add("streamedPackageOpen", id, 0); }
    void onNoSp() override { add("noSp", 0, 0); }
    void onSpTokenRetry(unsigned int id) override { add("spTokenRetry", id, 0); }
    void onIdle(bool idle) override { add("idle", 0, idle ? 1 : 0); }
    void onCreateFailed(unsigned int id, ZVResult result) override
    {
        add("createFailed", id, static_cast<uint64_t>(result));
    }

    // Waits until an event of this kind (and id, unless 0) has arrived.
    bool waitFor(const std::string& kind, unsigned int id = 0, unsigned int timeoutMs = 20000, CoreEvent* out = nullptr)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        const boost::system_time until = boost::get_system_time() + boost::posix_time::milliseconds(timeoutMs);
        for (;;) {
            for (const CoreEvent& e : m_events) {
                if (e.kind == kind && (id == 0 || e.id == id)) {
                    if (out != nullptr)
                        *out = e;
                    return true;
                }
            }
            if (!m_cond.timed_wait(lock, until))
                return false;
        }
    }
    std::vector<CoreEvent> events(const std::string& kind)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        std::vector<CoreEvent> out;
        for (const CoreEvent& e : m_events)
            if (e.kind == kind)
                out.push_back(e);
        return out;
    }
    void clear()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_events.clear();
    }

private:
    void add(const std::string& kind, unsigned int id, uint64_t value, uint64_t total = 0)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        CoreEvent e;
        e.kind = kind;
        e.id = id;
        e.value = value;
        e.total = total;
        m_events.push_back(e);
        m_cond.notify_all();
    }

    boost::mutex m_mutex;
    boost::condition_variable m_cond;
    std::vector<CoreEvent> m_events;
};

// Threads of this process, counted in /proc/self/task.
inline unsigned int threadCount()
{
    unsigned int n = 0;
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr)
        return 0;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    ::closedir(d);
    return n;
}

// The thread count once it is at most `n`, or after five seconds whatever it
// is then. A thread stays listed for a moment after its join has returned
// (the kernel wakes the joiner before it removes the task), so a count taken
// right after joins can be one too high: tests compare through this.
inline unsigned int threadsDownTo(unsigned int n)
{
    const boost::posix_time::ptime end =
        boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(5);
    unsigned int count = threadCount();
    while (count > n && boost::posix_time::microsec_clock::universal_time() < end) {
        ::usleep(1000);
        count = threadCount();
    }
    return count;
}

// The thread count before a test starts threads of its own. A sanitizer's
// runtime starts a helper thread of its own when the process first starts
// one, so a count taken before that would be one short ever after: one
// thread is started and joined first.
inline unsigned int settledThreadCount()
{
    std::thread([] {}).join();
    return threadsDownTo(threadCount());
}

// A package made by the packager from files it writes under `source`:
// the package file, the info hash and the plain contents.
struct MadePackage {
    boost::filesystem::path packageFile;
    ZVTorrentHash hash;
    std::vector<std::string> contents;
    std::vector<std::wstring> names;
};

// The packager over `sources` (named `inPackage` in the package) into
// out->packageFile, with the system's fixed check plaintexts and a tracker
// nobody runs; the package file is cleared when packaging fails, else the
// info hash is set.
inline void packageInto(const ZVPackagerFileList& sources, const ZVPackagerFileList& inPackage,
                        const std::wstring& name, bool plain, MadePackage* out)
{
    ZVPackagerAttributes attributes;
    ZVBuf keyCheck(ZV_KEYCHECK_PLAINTEXT, ZV_KEYCHECK_SIZE);
    ZVBuf pwdCheck(ZV_PASSWORDCHECK_PLAINTEXT, ZV_PASSWORDCHECK_SIZE);
    attributes[ZV_KEYCHECK_ATTRIBUTE] = boost::shared_ptr<ZVBuf>(new ZVBuf(keyCheck));
    bool cancel = false;
    const ZVResult r = ZVPackager_packageFileList(
        sources, inPackage, name, out->packageFile.wstring(), "http://127.0.0.1:1/announce", L"", std::wstring(),
        attributes, attributes[ZV_KEYCHECK_ATTRIBUTE].get(), &pwdCheck, nullptr, &cancel, ZVPackagerProgress(),
        std::wstring(), plain);
    if (r != ZV_OK) {
        out->packageFile.clear();
        return;
    }
    boost::shared_ptr<ZVMetaInfo> mi;
    if (ZVMetaInfo::createFromFile(out->packageFile.wstring(), &mi) == ZV_OK)
        out->hash = mi->m_info.m_infoHash;
}

// Over the given files, (name, bytes) each.
inline MadePackage makePackageOf(const boost::filesystem::path& source, const std::wstring& name,
                                 const std::vector<std::pair<std::wstring, std::string> >& files, bool plain = false)
{
    MadePackage out;
    boost::filesystem::create_directories(source);
    ZVPackagerFileList sources;
    ZVPackagerFileList inPackage;
    for (const std::pair<std::wstring, std::string>& f : files) {
        writeFile(source / f.first, f.second);
        sources.push_back((source / f.first).wstring());
        inPackage.push_back(name + L"/" + f.first);
        out.contents.push_back(f.second);
        out.names.push_back(name + L"/" + f.first);
    }
    out.packageFile = source / (name + L".zelvo");
    packageInto(sources, inPackage, name, plain, &out);
    return out;
}

// One file already on disk, under its own name and as the package's name,
// packaged (encrypted) into `packageDir`.
inline MadePackage makePackageOfFile(const boost::filesystem::path& file, const boost::filesystem::path& packageDir)
{
    MadePackage out;
    boost::filesystem::create_directories(packageDir);
    const std::wstring name = file.filename().wstring();
    out.packageFile = packageDir / (name + L".zelvo");
    out.contents.push_back(readFile(file));
    out.names.push_back(name);
    packageInto({file.wstring()}, {name}, name, false, &out);
    return out;
}

// Over pseudo-random files of the given sizes.
inline MadePackage makePackage(const boost::filesystem::path& source, const std::wstring& name,
                               const std::vector<size_t>& sizes, unsigned long long seed, bool plain = false)
{
    std::vector<std::pair<std::wstring, std::string> > files;
    for (size_t i = 0; i < sizes.size(); ++i)
        files.emplace_back(L"f" + std::to_wstring(i) + L".bin", pseudoRandom(sizes[i], seed + i));
    return makePackageOf(source, name, files, plain);
}

// A package of one file, "secret.txt", that needs `password`, made in `dir`
// as "Secret.zelvo"; its path (empty when packaging failed).
inline boost::filesystem::path makeProtectedPackage(const boost::filesystem::path& dir, const char* password)
{
    boost::filesystem::create_directories(dir);
    writeFile(dir / "secret.txt", "secret");
    ZVPackagerAttributes attributes;
    ZVBuf keyCheck(ZV_KEYCHECK_PLAINTEXT, ZV_KEYCHECK_SIZE);
    ZVBuf pwdCheck(ZV_PASSWORDCHECK_PLAINTEXT, ZV_PASSWORDCHECK_SIZE);
    attributes[ZV_KEYCHECK_ATTRIBUTE] = boost::shared_ptr<ZVBuf>(new ZVBuf(keyCheck));
    attributes[ZV_PASSWORDCHECK_ATTRIBUTE] = boost::shared_ptr<ZVBuf>(new ZVBuf(pwdCheck));
    const std::vector<char> hash = ZVStreamEncrypter_hashPassword(password);
    bool cancel = false;
    const boost::filesystem::path out = dir / "Secret.zelvo";
    const ZVResult r = ZVPackager_packageFileList(
        {(dir / "secret.txt").wstring()}, {L"secret.txt"}, L"Secret", out.wstring(), "http://127.0.0.1:1/announce",
        L"", std::wstring(), attributes, attributes[ZV_KEYCHECK_ATTRIBUTE].get(),
        attributes[ZV_PASSWORDCHECK_ATTRIBUTE].get(), hash.data(), &cancel, ZVPackagerProgress(), std::wstring(),
        false);
    return r == ZV_OK ? out : boost::filesystem::path();
}

// Copies a package's plain files into a destination folder the way a
// finished download leaves them.
inline void placeFiles(const MadePackage& p, const boost::filesystem::path& dest)
{
    for (size_t i = 0; i < p.names.size(); ++i) {
        const boost::filesystem::path target = dest / p.names[i];
        boost::filesystem::create_directories(target.parent_path());
        writeFile(target, p.contents[i]);
    }
}

// Engine options for tests: loopback only.
inline ZVCoreOptions loopbackOptions()
{
    ZVCoreOptions o;
    o.bindAddress = "127.0.0.1";
    return o;
}

// Engine options for a test engine that seeds at once: loopback only, and a
// clock that runs fast, so that start-up mode (which holds complete transfers
// back) ends at the first look.
inline ZVCoreOptions seedingOptions()
{
    ZVCoreOptions o = loopbackOptions();
    o.clock = [] {
        static std::atomic<uint32_t> ms{0};
        return ms += 60000;
    };
    return o;
}

}  // namespace zvtest

#include "ZVPeerConn.h"

namespace zvtest {

// Enough of a connection for the connection log.
class FakePeerConnForLog : public ZVPeerConn {
public:
    explicit FakePeerConnForLog(const std::string& addr) : m_addr(addr) {}
    ZVNetAddr getPeerAddr() const override { return ZVNetAddr(m_addr); }
    unsigned int uploadRate() override { return 0; }
    unsigned int downloadRate() override { return 0; }
    bool peerIsInterested() override { return false; }
    bool wantsUnchoke() override { return false; }
    unsigned int peerUnchokeTime() override { return 0; }
    void startSendBlock(const ZVRequest&, unsigned int) override {}
    void continueSendBlock(const ZVByteRange&) override {}
    void finishSendBlock() override {}
    unsigned int bytesQueued() override { return 0; }
    void sendChoke() override {}
    void sendUnChoke(unsigned int) override {}
    ZVConnMan* getConnMan() override { return nullptr; }
    std::string banName() override { return m_addr; }
    bool localRatePossible() override { return true; }

private:
    std::string m_addr;
};

}  // namespace zvtest
