// zelvod: the application model without a desktop. It runs the facade, the
// engine (its swarm listener on every interface unless --bind names one) and
// its local server on the loopback interface, loads the saved
// state, serves the local REST API and the status page, and pumps the
// model's events on the main thread until SIGTERM, SIGINT or the REST
// shutdown call. It adds no behaviour of its own: the shell callbacks that a
// desktop would show are logged and otherwise left alone.
//
//   zelvod [--data DIR] [--port LOCAL_PORT] [--core-port PORT] [--bind ADDR] [--site HOST]
//          [--fetch-loopback] [--answer-deadline-ms MS] [--fetch-timeout-ms MS]
//          [--service URL [--service-namespace NS] [--service-ca FILE] [--login-file FILE]]
//          [--upgrade-key HEX] [--verbose] [--log-level LEVEL] [--help]
//
// --site names the web site whose pages may change state through the REST
// API (with a validated token); without it only clients that name no page
// (local programs) can. --fetch-loopback lets pages without a token have
// package files fetched from 127.0.0.1 (a host whose packages are served
// there, such as the tests); the two times shorten how long a request may
// wait for its answer and a package file's fetch. --service names the
// central service's discovery address (with the namespace of its messages
// and the certificate its TLS is checked against, when they are not the
// built-in ones); --login-file holds a user name and a password on two
// lines, with which zelvod signs in at start. --upgrade-key names the
// Ed25519 public key (64 hexadecimal digits) that must have signed an
// upgrade package, in place of the built-in one.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/filesystem.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVApp.h"
#include "ZVAppCiForwarder.h"
#include "ZVAppCiRestOut.h"
#include "ZVAppRest.h"
#include "ZVAppRestHandlerMaker.h"
#include "ZVCertDb.h"
#include "ZVCi.h"
#include "ZVCiStateStore.h"
#include "ZVCoreMsg.h"
#include "ZVHeadlessPackageLoad.h"
#include "ZVLog.h"
#include "ZVProtocol.h"
#include "ZVServiceAddresses.h"
#include "ZVSilentApp.h"
#include "ZVTorrentStatus.h"
#include "ZVUpgrader.h"
#include "ZVTransferState.h"

namespace {

volatile std::sig_atomic_t g_signalled = 0;

void onSignal(int) { g_signalled = 1; }

class HeadlessApp : public ZVSilentApp {
public:
    explicit HeadlessApp(const boost::filesystem::wpath& dir) : ZVSilentApp(dir) {}

    bool shutdownAsked = false;
    // Where package files a page fetched are opened (set once running).
    ZVCi* ci = nullptr;
    boost::filesystem::path dataFolder;

    void OnRestLoadPackage(const std::vector<char>& package, const std::string& password, bool p2p,
                           const boost::filesystem::wpath& destination, const std::string& kind,
                           ZVTransferState** transfer, ZVResult* result, unsigned* number) override
    {
        if (ci == nullptr) {
            *result = ZV_FAILURE;
            return;
        }
        ZVHeadlessLoadPackage(*this, *ci, dataFolder, package, password, p2p, destination, kind, transfer, result,
                              number);
    }

    void OnRestShutdown() override { shutdownAsked = true; }
    void OnProxyError(unsigned code) override { ZVLOG_INFO("zelvod: proxy error %u", code); }
    // The engine stopped a transfer (a full disk, a write error): the
    // record says so, and REST status and the status page show it.
    void OnCoreError(ZVTransferState* record, ZVResult r) override
    {
        ZVLOG_INFO("zelvod: core error %d", int(r));
        if (record->m_state == ZVTransferState::ZV_COMPLETE)
            return;
        record->m_state = ZVTransferState::ZV_FAILED;
        record->m_errorCode = r;
        const char* name = ZVResult_name(r);
        // A refused write is the engine's plain failure: the facade's record
        // says it was the disk, which is what the user can act on.
        const ZVTorrentStatus* status = ci != nullptr ? ci->getTorrentStatus(record->m_torrentNumber) : nullptr;
        const bool disk = status != nullptr && status->m_diskFailed;
        const std::string text = r == ZV_ERR_INSUFFICIENT_SPACE ? "Not enough space for package"
                                 : disk ? "Transfer stopped: a write to disk failed (is the disk full?)"
                                 : name != nullptr ? std::string("Transfer stopped: ") + name
                                                   : "Transfer stopped: error " + std::to_string(int(r));
        record->m_errorText.assign(text.begin(), text.end());
    }

    // What a desktop does for the REST calls that reach the shell: a
    // cancelled transfer goes, a channel is subscribed, and an open fails,
    // since nothing here can show files.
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

const char* const USAGE =
    "usage: zelvod [--data DIR] [--port LOCAL_PORT] [--core-port PORT] [--bind ADDR] [--site HOST]\n"
    "              [--fetch-loopback] [--answer-deadline-ms MS] [--fetch-timeout-ms MS]\n"
    "              [--service URL [--service-namespace NS] [--service-ca FILE] [--login-file FILE]]\n"
    "              [--upgrade-key HEX] [--verbose] [--log-level LEVEL] [--help]\n";

int usage()
{
    std::fprintf(stderr, "%szelvod --help says more.\n", USAGE);
    return 2;
}

const unsigned long DEFAULT_LOCAL_PORT = 60513;

int help()
{
    std::printf("zelvod: Zelvo without a desktop. It downloads and seeds the transfers of its data\n"
                "folder, serves their status page, their media streams and the local REST API on\n"
                "127.0.0.1, and runs in the foreground until Ctrl-C, SIGTERM or the REST shutdown call.\n"
                "\n%s\n", USAGE);
    std::printf("  --data DIR               the data folder (default ~/.zelvo): the saved transfers\n"
                "                           (zelvo.save), the log (zelvo.log) and the certificates\n"
                "  --port PORT              the local server's port on 127.0.0.1 (default %lu): the status\n"
                "                           page at http://127.0.0.1:PORT/, the REST API under /rest/\n"
                "  --core-port PORT         the port peers reach the swarm on (default 0: one the system\n"
                "                           picks)\n"
                "  --bind ADDR              the address the swarm listens on for peers (default 0.0.0.0, every\n"
                "                           interface); the local server stays on 127.0.0.1\n"
                "  --site HOST              the web site whose pages may change state through the REST API\n"
                "                           with a validated token (default: none, only local programs may)\n"
                "  --service URL            the central service's discovery address to sign in to (default:\n"
                "                           none; without a signed-in service every transfer route answers\n"
                "                           905 \"offline\")\n"
                "  --service-namespace NS   the namespace of the service's messages (default the built-in one)\n"
                "  --service-ca FILE        the certificate the service's TLS is checked against (default the\n"
                "                           built-in ones)\n"
                "  --login-file FILE        a file with the account on its first line and its password on the\n"
                "                           second, to sign in with at start (never on the command line)\n"
                "  --fetch-loopback         let pages without a token have package files fetched from\n"
                "                           127.0.0.1 (default: refused)\n"
                "  --answer-deadline-ms MS  how long a REST request may wait for its answer (default %lu)\n"
                "  --fetch-timeout-ms MS    how long a package file's fetch may take (default %lu)\n"
                "  --upgrade-key HEX        the Ed25519 public key (64 hexadecimal digits) upgrade offers must\n"
                "                           be signed with (default the built-in one)\n"
                "  --verbose                copy the log to the terminal as well (default: the log file only)\n"
                "  --log-level LEVEL        what the log holds: error, warn, info or debug (default info)\n"
                "  --help                   this text\n",
                DEFAULT_LOCAL_PORT, static_cast<unsigned long>(ZVAppRest::PENDING_DEADLINE_MS),
                static_cast<unsigned long>(ZVAppCiRestOut::FETCH_TIMEOUT_MS));
    return 0;
}

// The levels from the named one up: debug holds everything.
bool setLogLevel(const std::string& level)
{
    static const char* const names[] = {"error", "warn", "info", "debug"};
    for (int i = 0; i < 4; ++i) {
        if (level == names[i]) {
            ZVLog_logLevels(true, i >= 1, i >= 3, i >= 2);
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    std::string data, site, logLevel = "info";
    // Peers on other machines dial the swarm listener: every interface
    // unless the user names one.
    std::string bindAddress = "0.0.0.0";
    unsigned long localPort = DEFAULT_LOCAL_PORT, corePort = 0;
    bool fetchLoopback = false, verbose = false;
    std::string service, serviceNamespace, serviceCa, loginFile;
    unsigned long answerDeadlineMs = ZVAppRest::PENDING_DEADLINE_MS, fetchTimeoutMs = ZVAppCiRestOut::FETCH_TIMEOUT_MS;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h")
            return help();
        if (a == "--fetch-loopback" || a == "--verbose") {
            (a == "--verbose" ? verbose : fetchLoopback) = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        char* end = nullptr;
        if (a == "--answer-deadline-ms" || a == "--fetch-timeout-ms") {
            const unsigned long v = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || v == 0 || v > 3600000)
                return usage();
            (a == "--answer-deadline-ms" ? answerDeadlineMs : fetchTimeoutMs) = v;
        } else if (a == "--service" || a == "--service-namespace" || a == "--service-ca" || a == "--login-file") {
            const std::string v = argv[++i];
            (a == "--service" ? service : a == "--service-namespace" ? serviceNamespace
                                      : a == "--service-ca"        ? serviceCa
                                                                   : loginFile) = v;
        } else if (a == "--upgrade-key") {
            if (!ZVUpgrader::setSigningKey(argv[++i])) {
                std::fprintf(stderr, "zelvod: --upgrade-key takes an Ed25519 public key as 64 hexadecimal digits\n");
                return usage();
            }
        } else if (a == "--site") {
            site = argv[++i];
        } else if (a == "--log-level") {
            logLevel = argv[++i];
            if (logLevel != "error" && logLevel != "warn" && logLevel != "info" && logLevel != "debug")
                return usage();
        } else if (a == "--bind") {
            bindAddress = argv[++i];
            boost::system::error_code ec;
            boost::asio::ip::make_address(bindAddress, ec);
            if (ec) {
                std::fprintf(stderr, "zelvod: --bind %s is no IP address\n", bindAddress.c_str());
                return usage();
            }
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
    // The engine's lines go to the log file; the terminal gets them only
    // when asked, and zelvod's own lines always.
    setLogLevel(logLevel);
    ZVLog_logToStdout(verbose);
    if (!serviceNamespace.empty())
        ZVProtocol::setServiceNamespace(serviceNamespace);
    if (!serviceCa.empty())
        g_certFileName = serviceCa;
    std::string user, password;
    if (!loginFile.empty()) {
        std::ifstream in(loginFile);
        if (!std::getline(in, user) || !std::getline(in, password)) {
            std::fprintf(stderr, "zelvod: %s holds no user name and password\n", loginFile.c_str());
            return 2;
        }
    }
    ZVCi* ci = ZVCi_create();
    ZVCoreOptions options;
    options.bindAddress = bindAddress;
    ci->setCoreOptions(options);
    ZVResult r = ci->initialize(dataDir, static_cast<uint16_t>(corePort), static_cast<uint16_t>(localPort),
                                ci->generateGuid());
    if (r != ZV_OK) {
        std::fprintf(stderr, "zelvod: the engine did not start: %s\n", ZVResult_name(r));
        ZVCi_destroy(ci);
        ZVCi_endApp();
        return 1;
    }
    // The status page and the REST API are all a user reaches zelvod by: a
    // port another program holds (a second user's zelvod, say) ends the run
    // with that said, rather than a status page that is someone else's.
    if (!ci->isLocalServerUp()) {
        std::fprintf(stderr,
                     "zelvod: the local server could not listen on 127.0.0.1:%u: another program holds the port; "
                     "stop it or choose another port with --port\n",
                     unsigned(localPort));
        ci->shutdown();
        ZVCi_destroy(ci);
        ZVCi_endApp();
        return 1;
    }

    int status = 0;
    {
        ZVAppCiForwarder forwarder(ci);
        HeadlessApp app{boost::filesystem::wpath()};
        app.SetFacade(&forwarder);
        app.ci = ci;
        app.dataFolder = boost::filesystem::path(data);
        ZVAppCiRestOut out(*ci);
        out.setFetchTimeoutMs(static_cast<uint32_t>(fetchTimeoutMs));
        ZVAppRest rest(app, out);
        app.rest = &rest;
        rest.SetWebSite(site);
        rest.SetFetchAllowLoopback(fetchLoopback);
        rest.SetPendingDeadlineMs(static_cast<uint32_t>(answerDeadlineMs));
        auto alive = std::make_shared<std::atomic<bool> >(true);
        app.SetRestHandlerFactory(std::make_shared<ZVAppRestHandlerMaker>(rest, alive));
        app.RegisterRestHandler();

        if (!service.empty())
            ci->getServiceAddresses().setAddressOf("FindServices", service,
                                                   serviceNamespace.empty() ? ZVCi_getServiceNamespace()
                                                                            : serviceNamespace);
        // The saved transfers come back (asleep until a login releases them).
        ci->loadState();
        if (!ci->stateStore().damagedSaveFile().empty())
            std::fprintf(stderr,
                         "zelvod: the saved transfers could not be read (nor the state before the last save); "
                         "starting with none, the damaged file kept as %s\n",
                         ci->stateStore().damagedSaveFile().string().c_str());
        if (!loginFile.empty())
            app.Login(user, password, false);

        std::printf("zelvod: status page http://127.0.0.1:%u/\n", unsigned(ci->settings().localPort));
        if (service.empty())
            std::printf("zelvod: no --service given: without a signed-in service every transfer route "
                        "answers 905 \"offline\"\n");
        std::printf("zelvod: log %s\n", (boost::filesystem::path(data) / "zelvo.log").string().c_str());
        std::fflush(stdout);

        // The pump: events and REST requests run here, one at a time. A
        // shutdown asked for by a request ends on the next turn, after its
        // answer went out.
        while (!g_signalled && !app.shutdownAsked) {
            rest.ExpirePending();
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
