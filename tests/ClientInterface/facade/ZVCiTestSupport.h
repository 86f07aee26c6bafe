#pragma once

// Shared by the facade's tests: a facade running over a real engine bound to
// the loopback interface, with a ticker that stays quiet unless a test asks
// for ticks, and the process's open descriptors.

#include <dirent.h>

#include <map>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "ZVCi.h"
#include "ZVCoreMsg.h"
#include "ZVCoreTestSupport.h"

namespace zvtest {

inline const std::string& testGuid()
{
    static const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
    return guid;
}

// A facade made the way the shell makes it, configured for tests.
inline ZVCi* makeTestCi(const boost::posix_time::time_duration& tick = boost::posix_time::hours(24))
{
    ZVCi* ci = ZVCi_create();
    // A discovery the pump starts goes to a closed port of this machine, never
    // to the built-in service host, whose name the tests do not serve.
    ci->setBaseAddress("https://127.0.0.1:9/soapservices/services/FindServices");
    ci->setCoreOptions(loopbackOptions());
    ci->setShutdownPauseMs(0);
    ci->setTickPeriod(tick);
    return ci;
}

// The progress a tick carries to the application, as the percent events it
// stands for: seen(ZV_MSG_DOWNLOAD_PERCENT or ZV_MSG_UPLOAD_PERCENT, torrent,
// per mille) for each value, in the tick's order.
template <class Seen>
void forEachTickProgress(const ZVCoreMsg* m, Seen seen)
{
    const ZVTransferSnapshots* snapshots = ZVCoreMsg_tickSnapshots(m);
    if (snapshots == nullptr)
        return;
    for (const ZVTransferSnapshot& t : *snapshots) {
        if (t.hasDownloadPerMille)
            seen(static_cast<int32_t>(ZV_MSG_DOWNLOAD_PERCENT), t.torrent, static_cast<intptr_t>(t.downloadPerMille));
        if (t.hasUploadPerMille)
            seen(static_cast<int32_t>(ZV_MSG_UPLOAD_PERCENT), t.torrent, static_cast<intptr_t>(t.uploadPerMille));
    }
}

// A running facade for one test; shut down and destroyed at the end.
class RunningCi {
public:
    explicit RunningCi(const boost::posix_time::time_duration& tick = boost::posix_time::hours(24))
        : ci(makeTestCi(tick))
    {
        // The shell makes the data folder before it starts the facade.
        boost::filesystem::create_directories(dir / "data");
        result = ci->initialize((dir / "data").wstring(), freePort(100), 0, testGuid());
    }
    ~RunningCi()
    {
        if (ci->isRunning())
            ci->shutdown();
        ZVCi_destroy(ci);
    }
    // Every record the application would see now, in order, destroyed.
    std::vector<int32_t> drainTypes()
    {
        std::vector<int32_t> types;
        ZVCoreMsg* m = nullptr;
        while (ci->getCoreMessageTimeout(&m, 0) != ZV_ERR_TIMEOUT && m != nullptr) {
            types.push_back(m->type);
            ZVCoreMsg_destroy(m);
        }
        return types;
    }

    ScratchDir dir;
    ZVCi* ci;
    ZVResult result;
};

// Open descriptors of this process, counted in /proc/self/fd.
inline unsigned int fdCount()
{
    unsigned int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return 0;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    ::closedir(d);
    // The listing's own descriptor.
    return n - 1;
}

// Every file under a folder, by its path relative to the folder, with the
// SHA-256 of its bytes: two equal maps mean nothing in the tree was
// removed, added or changed.
inline std::map<std::string, std::string> treeSums(const boost::filesystem::path& folder)
{
    std::map<std::string, std::string> out;
    boost::system::error_code ec;
    for (boost::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!boost::filesystem::is_regular_file(it->status()))
            continue;
        const std::string bytes = readWholeFile(it->path().string());
        unsigned char d[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
        std::string hex;
        for (unsigned char c : d) {
            hex += "0123456789abcdef"[c >> 4];
            hex += "0123456789abcdef"[c & 15];
        }
        out[it->path().lexically_relative(folder).string()] = hex;
    }
    return out;
}

} // namespace zvtest
