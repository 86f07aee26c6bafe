// A package file fetched by URL for the REST API, over the real facade from
// nginx on 127.0.0.1: the bytes reach the load on the main thread whole, up
// to the 16 MiB cap; a body past it, or a failed fetch, is never loaded and
// the request gets the failure answer of its start type. The fetch is
// released once its outcome has come back.

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVAppTestSupport.h"
#include "ZVCiRequests.h"
#include "ZVCiTestSupport.h"
#include "ZVAppCiRestOut.h"
#include "ZVAppHttpRequestListener.h"
#include "ZVAppRest.h"
#include "ZVAppRestOut.h"
#include "ZVCi.h"
#include "ZVCoreMsg.h"
#include "ZVHttpTestServers.h"

namespace ZV_UNIT_ID {

// Records what the shell's load would get.
class LoadingApp : public zvtest::ZVAppRecorder {
public:
    explicit LoadingApp(std::vector<std::string>& log) : ZVAppRecorder(log) {}
    void OnRestLoadPackage(const std::vector<char>& package, const std::string& password, bool p2p,
                           const boost::filesystem::wpath&, const std::string& kind, ZVTransferState**,
                           ZVResult* result, unsigned* number) override
    {
        loaded.push_back(package);
        lastPassword = password;
        lastP2P = p2p;
        lastKind = kind;
        *result = ZV_OK;
        *number = 7;
    }
    // The load hears the URL the package came from (a host names the
    // package's file after it).
    void OnRestLoadPackageFromUrl(const std::string& url, const std::vector<char>& package,
                                  const std::string& password, bool p2p, const boost::filesystem::wpath& destination,
                                  const std::string& kind, ZVTransferState** record, ZVResult* result,
                                  unsigned* number) override
    {
        lastUrl = url;
        ZVAppRecorder::OnRestLoadPackageFromUrl(url, package, password, p2p, destination, kind, record, result,
                                                number);
    }
    std::vector<std::vector<char> > loaded;
    std::string lastPassword, lastKind, lastUrl;
    bool lastP2P = false;
};

// The answer a finished load gives belongs to the transfer starts; here it
// only notes that it was asked for.
class FetchingRest : public ZVAppRest {
public:
    using ZVAppRest::ZVAppRest;
    std::vector<uint64_t> finished;

protected:
    void FinishRestLoadPackage(const ZVAppPackageFetch& fetch, ZVTransferState*, ZVResult&, unsigned) override
    {
        finished.push_back(fetch.requestId);
    }
};

class CiOut : public ZVAppRestOut {
public:
    explicit CiOut(ZVCi& ci) : m_ci(ci) {}
    void sendHttpResponse(uint64_t id, uint32_t status, const std::string& type,
                          const std::vector<char>& body) override
    {
        answers.push_back({id, status, type + " " + std::string(body.begin(), body.end())});
    }
    void sendRtmpResponse(uint64_t id, ZVResult result, const ZVTorrentHash&) override
    {
        answers.push_back({id, 0, std::string("rtmp ") + ZVResult_name(result)});
    }
    // The hosts' own fetch, with its address rule.
    ZVResult fetchUrl(const std::string& url, int priority, uint32_t maxBody, ZVCiHttpRequestListener* l,
                      bool publicOnly, bool allowLoopback) override
    {
        return ZVAppCiRestOut(m_ci).fetchUrl(url, priority, maxBody, l, publicOnly, allowLoopback);
    }
    unsigned zoneCount() override { return 0; }
    bool inZone(const std::string&) override { return false; }
    bool subscriptionParam(const std::string&, std::string*) override { return false; }
    void getNode(std::string*, uint64_t*) override {}
    bool transferCounters(uint32_t, bool, ZVAppTransferCounters*) override { return false; }
    boost::filesystem::path dataDirectory() override { return boost::filesystem::path(); }

    struct Answer {
        uint64_t id;
        uint32_t status;  // 0 for an RTMP response
        std::string text;
    };
    std::vector<Answer> answers;

private:
    ZVCi& m_ci;
};

// A running facade, a model that records what it loads and the REST side
// that fetches for it, its messages posted to the facade's queue.
struct FetchRig {
    FetchRig() : app(log), out(*r.ci), rest(app, out)
    {
        app.SetFacade(&fake);
        rest.SetMessagePoster(alive, [this](ZVCoreMessage* m) { r.ci->addCoreMessage(m); });
    }
    ~FetchRig() { alive->store(false); }

    // Starts the fetch and pumps, as the main thread does, until its end
    // is in: loaded, or answered.
    bool fetch(const ZVAppPackageFetch& f)
    {
        app.loaded.clear();
        rest.finished.clear();
        out.answers.clear();
        rest.FetchPackage(f);
        return zvtest::waitUntil(
            [&] {
                ZVCoreMsg* m = nullptr;
                if (r.ci->getCoreMessageTimeout(&m, 20) != ZV_ERR_TIMEOUT && m != nullptr)
                    ZVCoreMsg_destroy(m);
                return !rest.finished.empty() || !out.answers.empty();
            },
            30000);
    }

    zvtest::RunningCi r;
    std::vector<std::string> log;
    zvtest::ZVAppCiFake fake;
    LoadingApp app;
    CiOut out;
    FetchingRest rest;
    std::shared_ptr<std::atomic<bool> > alive = std::make_shared<std::atomic<bool> >(true);
};

TEST(ZVAppPackageFetch, BodiesUpToTheCapLoadPastItTheRequestFails)
{
    ASSERT_EQ(0, zvtest::runCommand("nginx -v").exitCode) << "nginx is missing";
    zvtest::NginxServer nginx;
    nginx.address = "127.0.0.1";
    ASSERT_TRUE(nginx.start());
    const uint32_t cap = ZVAppHttpRequestListener::MAX_PACKAGE_BYTES;
    std::string small(1000, '\0');
    for (size_t i = 0; i < small.size(); ++i)
        small[i] = static_cast<char>(i * 7);
    nginx.addFile("small.zvf", small);
    // Exactly the cap, and one byte past it.
    ASSERT_EQ(0, zvtest::runCommand("head -c " + std::to_string(cap) + " /dev/zero | tr '\\0' z > '" +
                                    nginx.filePath("cap.zvf") + "' && cp '" + nginx.filePath("cap.zvf") + "' '" +
                                    nginx.filePath("over.zvf") + "' && printf z >> '" + nginx.filePath("over.zvf") +
                                    "' && chmod 644 '" + nginx.filePath("cap.zvf") + "' '" +
                                    nginx.filePath("over.zvf") + "'")
                     .exitCode);

    FetchRig rig;
    ASSERT_EQ(ZV_OK, rig.r.result);
    LoadingApp& app = rig.app;
    FetchingRest& rest = rig.rest;
    CiOut& out = rig.out;

    struct Case {
        const char* file;
        ZVApp::StartType type;
        size_t loadedBytes;    // 0: nothing loaded
        std::string answer;    // the failure answer, when nothing loaded
    };
    const Case cases[] = {
        {"small.zvf", ZVApp::ZV_START_REST, 1000, ""},
        {"cap.zvf", ZVApp::ZV_START_STREAM, cap, ""},
        {"over.zvf", ZVApp::ZV_START_REST, 0, "text/plain Failed to load zelvo file"},
        {"over.zvf", ZVApp::ZV_START_RTMP, 0, "rtmp ZV_FAILURE"},
        {"missing.zvf", ZVApp::ZV_START_STREAM, 0, "text/javascript"},
    };
    uint64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " start type " + std::to_string(c.type));
        ZVAppPackageFetch f;
        f.requestId = ++id;
        f.packageUrl = nginx.url(std::string("/") + c.file);
        f.startType = c.type;
        f.password = "pw";
        f.setP2P = "off";
        f.transferKind = "download";
        ASSERT_TRUE(rig.fetch(f));
        if (c.loadedBytes > 0) {
            ASSERT_EQ(1u, app.loaded.size());
            EXPECT_EQ(c.loadedBytes, app.loaded[0].size());
            if (c.loadedBytes == small.size()) {
                EXPECT_EQ(small, std::string(app.loaded[0].begin(), app.loaded[0].end()));
            }
            EXPECT_EQ("pw", app.lastPassword);
            EXPECT_EQ(f.packageUrl, app.lastUrl);
            EXPECT_FALSE(app.lastP2P);
            EXPECT_EQ((std::vector<uint64_t>{id}), rest.finished);
            EXPECT_EQ(7u, app.GetPackageUrlMap().at(f.packageUrl).torrentNumber);
            EXPECT_TRUE(out.answers.empty());
        } else {
            EXPECT_TRUE(app.loaded.empty());
            ASSERT_EQ(1u, out.answers.size());
            EXPECT_EQ(id, out.answers[0].id);
            EXPECT_EQ(0u, out.answers[0].text.find(c.answer)) << out.answers[0].text;
            if (c.type == ZVApp::ZV_START_STREAM) {
                EXPECT_NE(std::string::npos, out.answers[0].text.find("\"statusId\": 903"));
            }
            EXPECT_EQ(0u, app.GetPackageUrlMap().count(f.packageUrl));
        }
        // The fetch itself is let go once its outcome event has been pumped.
        EXPECT_TRUE(zvtest::waitUntil(
            [&] {
                ZVCoreMsg* m = nullptr;
                if (rig.r.ci->getCoreMessageTimeout(&m, 20) != ZV_ERR_TIMEOUT && m != nullptr)
                    ZVCoreMsg_destroy(m);
                return rig.r.ci->requests().fetchCount() == 0;
            },
            10000));
    }
}

// A page's package named by a host name: the address the fetch connects to
// is the one judged, so a name for 127.0.0.1 is refused without the
// loopback setting (with the refusal's answer), fetched with it, and always
// fetched for a validated token.
TEST(ZVAppPackageFetch, ANameIsJudgedByTheAddressItConnectsTo)
{
    ASSERT_EQ(0, zvtest::runCommand("nginx -v").exitCode) << "nginx is missing";
    zvtest::NginxServer nginx;
    nginx.address = "127.0.0.1";
    ASSERT_TRUE(nginx.start());
    nginx.addFile("p.zvf", "package");
    const std::string byName = "http://localhost:" + std::to_string(nginx.port()) + "/p.zvf";

    FetchRig rig;
    ASSERT_EQ(ZV_OK, rig.r.result);
    LoadingApp& app = rig.app;
    FetchingRest& rest = rig.rest;
    CiOut& out = rig.out;

    struct Case {
        const char* name;
        bool publicOnly;
        bool allowLoopback;
        bool loaded;
    };
    const Case cases[] = {
        {"no token, loopback off", true, false, false},
        {"no token, loopback on", true, true, true},
        {"validated token", false, false, true},
    };
    uint64_t id = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rest.SetFetchAllowLoopback(c.allowLoopback);
        ZVAppPackageFetch f;
        f.requestId = ++id;
        f.packageUrl = byName;
        f.startType = ZVApp::ZV_START_STREAM;
        f.publicOnly = c.publicOnly;
        ASSERT_TRUE(rig.fetch(f));
        if (c.loaded) {
            ASSERT_EQ(1u, app.loaded.size());
            EXPECT_EQ("package", std::string(app.loaded[0].begin(), app.loaded[0].end()));
        } else {
            EXPECT_TRUE(app.loaded.empty());
            ASSERT_EQ(1u, out.answers.size());
            // The answer of a page's URL refused before any fetch.
            EXPECT_NE(std::string::npos, out.answers[0].text.find("\"statusId\": 902")) << out.answers[0].text;
        }
    }
    // Nothing of the refused fetch reached the server: two requests, two lines.
    const std::string access = nginx.accessLog(2);
    EXPECT_EQ(2, std::count(access.begin(), access.end(), '\n')) << access;
}

} // namespace ZV_UNIT_ID
