#include "PackageUrlOpener.h"

#include <arpa/inet.h>

#include <atomic>

#include "Alert.h"
#include "PackageFetcher.h"
#include "PackageSafety.h"
#include "RunLoop.h"
#include "Services.h"
#include "ShellContext.h"
#include "ShellWindows.h"
#include "ZVCiCalls.h"
#include "ZVLog.h"
#include "ZVResult.h"
#include "ZVRssFeed.h"
#include "libZelvoController.h"

namespace {

std::atomic<bool>& urlOpenerAllowLoopback()
{
    static std::atomic<bool> allow{false};
    return allow;
}

// An http(s) URL whose host is an IPv4 loopback literal.
bool urlOpenerLoopbackLiteral(const std::string& url)
{
    in_addr a;
    const std::string host = PackageSafety::urlHost(url);
    for (char c : host)
        if ((c < '0' || c > '9') && c != '.')
            return false;
    return !host.empty() && inet_aton(host.c_str(), &a) != 0 && (ntohl(a.s_addr) >> 24) == 127;
}

} // namespace

PackageUrlOpener::PackageUrlOpener(libZelvoController& bridge, std::unique_ptr<PackageFetcher> fetcher)
    : m_bridge(bridge), m_fetcher(std::move(fetcher))
{
    if (!m_fetcher) {
        // The facade is taken on the main thread, when the fetch starts;
        // the GET itself blocks only the fetcher's worker.
        PackageFetcher::Policy policy = &PackageSafety::isFetchableUrl;
        if (urlOpenerAllowLoopback())
            policy = [](const std::string& url) {
                return PackageSafety::isFetchableUrl(url) || urlOpenerLoopbackLiteral(url);
            };
        m_fetcher.reset(new PackageFetcher(PackageFetcher::Get(), std::string(), policy));
        m_fetcher->setResolvedCheck(&PackageUrlOpener::resolvedHostAllowed);
    }
}

PackageUrlOpener::~PackageUrlOpener() {}

void PackageUrlOpener::stopFetches() { m_fetcher->stopAll(); }

void PackageUrlOpener::setAllowLoopback(bool on) { urlOpenerAllowLoopback() = on; }

bool PackageUrlOpener::resolvedHostAllowed(const std::string& url)
{
    // The channels' check of what the URL spells; what a name stands for is
    // judged by the GET as it connects (blockingHttpRequest_getPublicUrl),
    // so that no page reaches the local REST API or the inner network
    // through a name of its own, however its resolver answers.
    std::string why;
    if (ZVRssFeed_urlAllowed(url, urlOpenerAllowLoopback(), &why))
        return true;
    ZVLOG_WARN("Desktop: the package at %s is not fetched: %s", url.c_str(), why.c_str());
    return false;
}

bool PackageUrlOpener::urlAllowed(const std::string& url, std::string* why)
{
    std::string reason;
    const bool allowed = ZVRssFeed_urlAllowed(url, urlOpenerAllowLoopback(), &reason);
    if (why)
        *why = reason;
    return allowed;
}

void PackageUrlOpener::packageDownloadFailed(const std::string& url)
{
    ui::AlertPresenter* alerts = shellContext().alerts;
    if (alerts == nullptr)
        return;
    ui::AlertSpec a;
    a.messageText = "Package Download Failed";
    a.informativeText = "Zelvo could not download the package at:\n" + url;
    a.buttons = {"OK"};
    alerts->beginSheet(a, nullptr, nullptr);
}

void PackageUrlOpener::open(const std::string& url, const std::string& transType, const std::string& password,
                            bool fromStream, const std::string& destination, bool quiet, Opened opened)
{
    const bool sheet = transType != "REST";
    ZVCiCalls* ci = m_bridge.zvci();
    if (ci == nullptr) {
        // No engine: nothing can be fetched. Told after this call, as a
        // fetch would be.
        if (plat::RunLoop* loop = plat::services().runLoop)
            loop->postToMain([url, sheet, opened] {
                if (sheet)
                    packageDownloadFailed(url);
                if (opened)
                    opened(nullptr, ZV_ERR_HTTP_FAILURE, 0);
            });
        return;
    }
    libZelvoController* bridge = &m_bridge;
    const bool allowLoopback = urlOpenerAllowLoopback();
    // Prepared here, on the main thread, from the facade's settings of now:
    // the worker runs it without touching the facade.
    const std::shared_ptr<WorkerCall> call = ci->workerGetPublicUrl(url, 60, allowLoopback);
    PackageFetcher::Get get = [call](const std::string&, std::string& body) { return call->run(body) == ZV_OK; };
    PackageFetcher::Done done = [bridge, url, transType, password, fromStream, destination, quiet, sheet,
                                 opened](PackageFetcher::Outcome outcome, const std::string& file) {
        ShellWindows* windows = libZelvoController::instance() == bridge ? bridge->windows() : nullptr;
        if (outcome != PackageFetcher::Fetched || windows == nullptr) {
            if (sheet)
                packageDownloadFailed(url);
            if (opened)
                opened(nullptr, outcome == PackageFetcher::IoError ? ZV_ERR_IO_ERROR : ZV_ERR_HTTP_FAILURE, 0);
            return;
        }
        int code = ZV_OK;
        unsigned torNo = 0;
        ZVTransferState* record = windows->openZelvoFile(file, transType, password, true, fromStream, destination,
                                                         quiet ? &code : nullptr, &torNo);
        if (opened)
            opened(record, code, torNo);
    };
    m_fetcher->fetch(url, std::move(done), std::move(get), [call] { call->cancel(); });
}
