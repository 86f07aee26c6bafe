// zelvod: the application model without a desktop. It runs the facade, the
// engine and its local server on the loopback interface, loads the saved
// state, serves the local REST API and the status page, and pumps the
// model's events on the main thread until SIGTERM, SIGINT or the REST
// shutdown call. It adds no behaviour of its own: the shell callbacks that a
// desktop would show are logged and otherwise left alone.
//
//   zelvod [--data DIR] [--port LOCAL_PORT] [--core-port PORT] [--site HOST]
//
// --site names the web site whose pages may change state through the REST
// API (with a validated token); without it only clients that name no page
// (local programs) can.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVApp.h"
#include "ZVAppCiForwarder.h"
#include "ZVAppCiRestOut.h"
#include "ZVAppRest.h"
#include "ZVAppRestHandler.h"
#include "ZVCi.h"
#include "ZVCoreMsg.h"
#include "ZVLog.h"
#include "ZVSilentApp.h"

namespace {

volatile std::sig_atomic_t g_signalled = 0;

void onSignal(int) { g_signalled = 1; }

class HeadlessApp : public ZVSilentApp {
public:
    explicit HeadlessApp(const boost::filesystem::wpath& dir) : ZVSilentApp(dir) {}

    bool shutdownAsked = false;

    void OnRestShutdown() override { shutdownAsked = true; }
    void OnProxyError(unsigned code) override { ZVLOG_INFO("zelvod: proxy error %u", code); }
    void OnCoreError(ZVTransferState*, ZVResult r) override { ZVLOG_INFO("zelvod: core error %d", int(r)); }

    // What a desktop does for the REST calls that reach the shell: a
    // cancelled transfer goes, a channel is subscribed, and an open fails,
    // since nothing here can show files.
    ZVCi* ci = nullptr;
    ZVAppRest* rest = nullptr;
    void OnCanceledTorrent(ZVTransferState* record, bool, bool deleteFiles, bool purged) override
    {
        DeleteTorrent(record->m_torrentNumber, deleteFiles, purged, true);
    }
    void OnRestSubscribe(uint64_t requestId, const std::string& channelUrl, const std::string& callback,
                         const std::string& format) override
    {
        const bool subscribed = ci != nullptr && ci->rssAddFeed(channelUrl, -1) != nullptr;
        if (rest != nullptr)
            rest->RestSendSubscribeStatus(requestId, callback, format, subscribed, channelUrl);
    }
    void OnRestOpenPackage(uint64_t requestId, ZVTransferState* record, bool, const std::string& callback,
                           const std::string& format) override
    {
        if (rest != nullptr)
            rest->RestSendOpenStatus(record, requestId, ZV_FAILURE, callback, format, 0);
    }
};

int usage()
{
    std::fprintf(stderr, "usage: zelvod [--data DIR] [--port LOCAL_PORT] [--core-port PORT] [--site HOST]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string data, site;
    unsigned long localPort = 60513, corePort = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            return usage();
        char* end = nullptr;
        if (a == "--site") {
            site = argv[++i];
        } else if (a == "--data") {
            data = argv[++i];
        } else if (a == "--port" || a == "--core-port") {
            unsigned long v = std::strtoul(argv[++i], &end, 10);
            // The local server's port is printed and pages are given it: it
            // is chosen, never left to the system.
            if (*end != '\0' || v > 65535 || (a == "--port" && v == 0))
                return usage();
            (a == "--port" ? localPort : corePort) = v;
        } else {
            return usage();
        }
    }
    if (data.empty()) {
        const char* home = std::getenv("HOME");
        data = std::string(home != nullptr ? home : ".") + "/.zelvo";
    }
    boost::filesystem::create_directories(data);
    const boost::filesystem::wpath dataDir(boost::filesystem::path(data).wstring());

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    // The engine writes its certificate store beside the state.
    const boost::filesystem::path certs = boost::filesystem::path(data) / "certs";
    boost::filesystem::create_directories(certs);
    if (ZVCi_initApp(dataDir, certs.wstring()) != ZV_OK) {
        std::fprintf(stderr, "zelvod: the client library did not start\n");
        return 1;
    }
    ZVCi* ci = ZVCi_create();
    ZVCoreOptions options;
    options.bindAddress = "127.0.0.1";
    ci->setCoreOptions(options);
    ZVResult r = ci->initialize(dataDir, static_cast<uint16_t>(corePort), static_cast<uint16_t>(localPort),
                                ci->generateGuid());
    if (r != ZV_OK) {
        std::fprintf(stderr, "zelvod: the engine did not start: %s\n", ZVResult_name(r));
        ZVCi_destroy(ci);
        ZVCi_endApp();
        return 1;
    }

    int status = 0;
    {
        ZVAppCiForwarder forwarder(ci);
        HeadlessApp app{boost::filesystem::wpath()};
        app.SetFacade(&forwarder);
        ZVAppCiRestOut out(*ci);
        ZVAppRest rest(app, out);
        app.ci = ci;
        app.rest = &rest;
        rest.SetWebSite(site);
        auto alive = std::make_shared<std::atomic<bool> >(true);
        rest.SetMessagePoster(alive, [ci](ZVCoreMessage* m) { ci->addCoreMessage(m); });
        ci->registerRestHandler(boost::shared_ptr<ZVRestHandler>(
            new ZVAppRestHandler(&rest, alive, [ci](ZVCoreMessage* m) { ci->addCoreMessage(m); })));

        // The saved transfers come back (asleep until a login releases them).
        ci->loadState();

        std::printf("zelvod: status page http://127.0.0.1:%u/\n", unsigned(ci->getLocalPort()));
        std::fflush(stdout);

        // The pump: events and REST requests run here, one at a time. A
        // shutdown asked for by a request ends on the next turn, after its
        // answer went out.
        while (!g_signalled && !app.shutdownAsked) {
            ZVCoreMsg* record = nullptr;
            ZVResult kind = forwarder.getCoreMessageTimeout(&record, 100);
            if (kind == ZV_ERR_TIMEOUT || record == nullptr)
                continue;
            app.HandleCoreMessage(kind, record);
            forwarder.destroyCoreMessage(record);
            if (kind == ZV_MSG_SHUTTING_DOWN)
                break;
        }
        // From here no request reaches the model, whatever the engine still
        // hands over while it stops.
        alive->store(false);
        app.SaveAllAttributes();
        forwarder.saveState();
        ci->shutdown();
        ZVLOG_INFO("zelvod: stopped");
    }
    ZVCi_destroy(ci);
    ZVCi_endApp();
    std::printf("zelvod: stopped\n");
    return status;
}
