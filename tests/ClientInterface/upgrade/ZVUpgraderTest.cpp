// The upgrader over a running facade: which offers it takes, the package
// fetched over HTTPS (test CA) from the stand-in service's host, what it
// refuses (plain http, another host, a redirect, a damaged or oversized
// package), the private download's completion, and its state-file element.

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "ZVCertDb.h"
#include "ZVCi.h"
#include "ZVCiTestSupport.h"
#include "ZVCoreMsg.h"
#include "ZVProtocol.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceTestSupport.h"
#include "ZVServices.h"
#include "ZVStanza.h"
#include "ZVTorrentStatus.h"
#include "ZVUpgrader.h"
#include "ZVCoreTestSupport.h"
#include "ZVTrackerTestPeers.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

// An Ed25519 key of the test's own, which the upgrader trusts while it lives.
class TestSigner {
public:
    // If OpenSSL cannot make the key, m_key stays null; nothing is thrown, and publicHex then
    // gives an empty string.
    TestSigner()
    {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        if (c != nullptr && EVP_PKEY_keygen_init(c) == 1)
            EVP_PKEY_keygen(c, &m_key);
        EVP_PKEY_CTX_free(c);
    }
    ~TestSigner() { EVP_PKEY_free(m_key); }
    // Gives the raw 32-byte public key as 64 lower-case hex digits, the form TrustedKey passes to
    // setSigningKey, or an empty string when there is no key.
    std::string publicHex() const
    {
        unsigned char raw[32];
        size_t n = sizeof raw;
        if (m_key == nullptr || EVP_PKEY_get_raw_public_key(m_key, raw, &n) != 1)
            return std::string();
        std::string hex;
        for (size_t i = 0; i < n; ++i) {
            // High half first, so a byte 0xA7 becomes "a7".
            hex += "0123456789abcdef"[raw[i] >> 4];
            hex += "0123456789abcdef"[raw[i] & 15];
        }
        return hex;
    }
    // One-shot Ed25519: the digest argument must be null because the scheme does its own hashing,
    // and the signature is 64 bytes long. When OpenSSL fails, the result is an empty string.
    std::string sign(const std::string& bytes) const
    {
        std::string sig(64, '\0');
        size_t n = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, m_key) != 1 ||
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &n,
                           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
            sig.clear();
        EVP_MD_CTX_free(ctx);
        return sig;
    }

private:
    EVP_PKEY* m_key = nullptr;
};

// Swaps the upgrader's process-wide signing key for the life of the object. The old key is read in
// the initializer, before the body replaces it, and the destructor puts it back, so a test that
// ends early does not leave its key to the next one.
struct TrustedKey {
    explicit TrustedKey(const std::string& hex) : before(ZVUpgrader::signingKey())
    {
        // A constructor cannot use the ASSERT macros, so a refused key is recorded as a failure
        // and the test runs on.
        EXPECT_TRUE(ZVUpgrader::setSigningKey(hex));
    }
    ~TrustedKey() { ZVUpgrader::setSigningKey(before); }
    std::string before;
};

// Serves a package file at path and its signature beside it (".sig").
bool serveSigned(zvservicetest::TestService& service, const std::string& path, const fs::path& package,
                 const std::string& signature, const fs::path& scratch)
{
    // The signature file is named after a hash of the URL path, so several packages served in one
    // test keep separate signature files in the same scratch directory.
    const fs::path sig = scratch / (std::to_string(std::hash<std::string>()(path)) + ".sig");
    zvtest::writeFile(sig, signature);
    // script takes the members of a JSON object without the braces. File names are pasted in as
    // they are, so they must hold no quote or backslash.
    return service.script(path, "\"file\": \"" + package.string() + "\"") &&
           service.script(path + ".sig", "\"file\": \"" + sig.string() + "\"");
}

// Fixture that drives a real facade's upgrader against a local service. SetUp replaces the torrent
// side with recorders; a test then calls offer to hand in an upgrade, pump to let the facade work,
// and reads started, calls and available to see what came of it.
class UpgraderTest : public ::testing::Test {
protected:
    // The body runs once the members exist, so the service's CA file can be named here, before a
    // test makes its first fetch.
    UpgraderTest() { g_certFileName = service.pki.cert("ca"); }
    ~UpgraderTest() override { g_certFileName.clear(); }
    void SetUp() override
    {
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use up
        // and package without checking them.
        ASSERT_TRUE(service.up());
        ASSERT_EQ(ZV_OK, run.result);
        up = &run.ci->getUpgrader();
        // The baseline for the offers below: MG 101 is newer than the running build, MG 100 is
        // not.
        up->setRunningBuildForTest("MG 100");
        source = service.https("/services/NodeProfile");
        up->setLegalSource(source);
        // The recorders start no torrent. startPrivate reports number 42, which later progress
        // messages must carry to count as this transfer's. firstFile reads installer when it is
        // called, so a test can set the path after SetUp.
        ZVUpgrader::Transfers t;
        t.startPrivate = [this](const fs::wpath& package, const fs::wpath& folder, uint32_t* torrent) {
            started.push_back(package.string() + " -> " + folder.string());
            *torrent = 42;
            return ZV_OK;
        };
        t.resume = [this](uint32_t n) { calls.push_back("resume " + std::to_string(n)); return ZV_OK; };
        t.suspend = [this](uint32_t n) { calls.push_back("suspend " + std::to_string(n)); return ZV_OK; };
        t.cancel = [this](uint32_t n) { calls.push_back("cancel " + std::to_string(n)); return ZV_OK; };
        t.firstFile = [this](uint32_t) { return installer; };
        up->setTransfers(t);
        package = zvtest::makePackage(run.dir / "src", L"Installer", {70000}, 5);
        ASSERT_FALSE(package.packageFile.empty());
    }
    // Hands the offer straight to the upgrader, past the facade's queue, so its verdict can be
    // checked as soon as this returns. The message stays the caller's and is destroyed here. The
    // text "New!" and the major flag turn up again in the announcement and the saved state.
    void offer(const std::string& build, const std::string& url, const std::string& from, int32_t seed = 60)
    {
        ZVCoreMsg* m = ZVCoreMsg_createUpgradeArrivedEvent(url.c_str(), from.c_str(), build.c_str(), "tok", "New!",
                                                           seed, true);
        up->upgradeArrived(m);
        ZVCoreMsg_destroy(m);
    }
    std::string packageUrl(const std::string& path = "/pkg/Upgrade.zelvo") const { return service.https(path); }
    // Pumps the facade until pred holds; what reaches the application is kept.
    template <class Pred> bool pump(Pred pred, int ms = 15000)
    {
        // Each round empties the queue first and tests pred afterwards, so pred sees the effects
        // of the messages just taken out.
        return zvtest::waitUntil(
            [&] {
                ZVCoreMsg* m = nullptr;
                // A round ends when no message comes within the wait of 20, which also sets the
                // pace of the polling.
                while (run.ci->getCoreMessageTimeout(&m, 20) != ZV_ERR_TIMEOUT && m) {
                    if (m->type == ZV_XMPP_UPGRADEAVAILABLE) {
                        const XMPPUpgradeAvailableParams* p = ZVCoreMsg_params<XMPPUpgradeAvailableParams>(m);
                        // Path and text are joined with "|" so that one comparison checks both.
                        // They are copied into a string before the message is destroyed.
                        available.push_back(std::string(p->path) + "|" + p->userMsg);
                    }
                    ZVCoreMsg_destroy(m);
                }
                return pred();
            },
            ms);
    }
    fs::path data() const { return run.dir / "data"; }

    // An empty signature means "sign it properly", so a missing signature cannot be asked for
    // here; the refusal test scripts that case by hand.
    bool serve(const std::string& path, const std::string& signature = std::string())
    {
        return serveSigned(service, path, package.packageFile, signature.empty() ? signed_() : signature, run.dir.path());
    }
    std::string signed_() const { return signer.sign(zvtest::readFile(package.packageFile)); }

    // The order of these members matters. trusted is initialized from signer, so signer must come
    // first; run is declared after service, so the facade is destroyed while the service still
    // stands.
    TestSigner signer;
    TrustedKey trusted{signer.publicHex()};
    zvservicetest::TestService service;
    zvtest::RunningCi run;
    ZVUpgrader* up = nullptr;
    std::string source;
    zvtest::MadePackage package;
    // The answer of the firstFile recorder, empty until a test sets it.
    fs::wpath installer;
    // One entry for each private download asked for, as "package -> folder".
    std::vector<std::string> started;
    std::vector<std::string> calls;
    std::vector<std::string> available;
};

// The rows run in order on one upgrader, so each starts from the offer the rows before it left. A
// refused offer must leave the pending one as it was.
TEST_F(UpgraderTest, WhichOffersAreTaken)
{
    // The state is not loaded yet: offers are judged, nothing is fetched.
    struct Case {
        const char* build;
        std::string url;
        std::string from;
        const char* pending; // the offer kept afterwards ("" none)
    };
    const std::string s = source;
    std::string upper = s;
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The first five rows fail one by one: the running build itself, two other prefixes, a lower
    // number and a foreign source. Then 101 is taken, 103 replaces it, 102 is too old against 103,
    // 104 replaces 103, and both 105s fail on their URL, which leaves 104.
    const std::vector<Case> cases = {
        {"MG 100", packageUrl(), s, ""},
        {"MB 101", packageUrl(), s, ""},
        {"WG 101", packageUrl(), s, ""},
        {"MG 0", packageUrl(), s, ""},
        {"MG 101", packageUrl(), "https://127.0.0.2:1/other", ""},
        // The source differs in letter case only: taken.
        {"MG 101", packageUrl(), upper, "MG 101"},
        {"MG 103", packageUrl(), s, "MG 103"},
        // N + 1 does not replace a pending N + 2.
        {"MG 102", packageUrl(), s, "MG 103"},
        {"MG(D) 104", packageUrl(), s, "MG(D) 104"},
        // Packages only over https, and only from the source's host.
        {"MG 105", "http://127.0.0.1:1/pkg.zelvo", s, "MG(D) 104"},
        {"MG 105", "https://example.invalid/pkg.zelvo", s, "MG(D) 104"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.build) + " from " + c.from + " at " + c.url);
        offer(c.build, c.url, c.from);
        EXPECT_EQ(std::string(c.pending), up->hasOffer() ? up->offerBuild().toString() : std::string());
    }
    EXPECT_FALSE(up->fetching());
    // A seed time of 0 stands for the default. This offer also replaces the pending 104, which the
    // last check of the test builds on.
    offer("MG 106", packageUrl(), s, 0);
    EXPECT_EQ(ZVUpgrader::DEFAULT_SEED_SECONDS, up->seedDuration());
    // An offer from a source that is not https is refused even when it is
    // the legal one.
    up->setLegalSource("http://127.0.0.1:1/services/NodeProfile");
    // The build is newer and the source now matches, so the plain http scheme is what is left to
    // refuse it; 106 stays pending.
    offer("MG 107", "http://127.0.0.1:1/pkg.zelvo", "http://127.0.0.1:1/services/NodeProfile");
    EXPECT_EQ("MG 106", up->offerBuild().toString());
}

TEST_F(UpgraderTest, FetchedOverHttpsDownloadedPrivatelyAndAnnouncedOnce)
{
    ASSERT_TRUE(serve("/pkg/Upgrade.zelvo"));
    // A file an earlier run left does not block the offer.
    zvtest::writeFile(data() / "Upgrade101.zelvo", "stale");
    // Until this call offers are only judged. After it the next accepted offer starts its fetch at
    // once, which is why fetching() is true before any pumping.
    up->stateLoaded();
    offer("MG 101", packageUrl(), source, 60);
    EXPECT_TRUE(up->fetching());
    ASSERT_TRUE(pump([&] { return !started.empty(); }));
    EXPECT_EQ(1u, service.received("/pkg/Upgrade.zelvo").size());
    // Both names come from the build number: MG 101 gives Upgrade101.zelvo for the package and
    // Upgrade101 for the content folder.
    EXPECT_EQ((data() / "Upgrade101.zelvo").string() + " -> " + (data() / "Upgrade101").string(), started.at(0));
    // The whole file must equal the served package, so nothing of the stale content is left.
    EXPECT_EQ(zvtest::readFile(package.packageFile), zvtest::readFile(data() / "Upgrade101.zelvo"));
    struct stat st;
    ASSERT_EQ(0, ::stat((data() / "Upgrade101").c_str(), &st));
    // The installer's folder must be open to its owner alone. The mask drops the file type bits
    // that stat puts in the same field.
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    // Once the package stands under its final name, the temporary one must be gone.
    EXPECT_FALSE(fs::exists(data() / "Upgrade101.zelvo.tmp"));

    // Progress of the private transfer: only its completion counts, and only
    // the first completion is announced.
    installer = (data() / "Upgrade101" / "Installer.pkg").wstring();
    // Progress runs to 1000, so 500 is half. The next message is complete but carries torrent 7
    // instead of 42; neither may finish the upgrade.
    ZVCoreMsg* half = ZVCoreMsg_createDownloadPct(500, 42);
    up->downloadPercent(half);
    ZVCoreMsg_destroy(half);
    ZVCoreMsg* other = ZVCoreMsg_createDownloadPct(1000, 7);
    up->downloadPercent(other);
    ZVCoreMsg_destroy(other);
    EXPECT_FALSE(up->finished());
    // The second completion must add nothing: available is compared with a list of exactly one
    // entry.
    for (int i = 0; i < 2; ++i) {
        ZVCoreMsg* done = ZVCoreMsg_createDownloadPct(1000, 42);
        up->downloadPercent(done);
        ZVCoreMsg_destroy(done);
    }
    // The upgrader posts on the spot: one look at the queue sees it all.
    pump([] { return true; }, 0);
    EXPECT_EQ(std::vector<std::string>{(data() / "Upgrade101" / "Installer.pkg").string() + "|New!"}, available);
    // PR_Now counts microseconds. The offer asked for 60 seconds of seeding, so the stop time lies
    // about 60 seconds after completion; asking for more than 50 leaves 10 seconds for a slow run.
    EXPECT_GT(up->stopAt(), PR_Now() + 50LL * 1000000);
    // Asked again, it is announced again.
    run.ci->checkUpgradeAvailable();
    ASSERT_TRUE(pump([&] { return available.size() == 2; }));

    // A newer offer cancels the old transfer and removes its files.
    ASSERT_TRUE(service.script("/pkg/Upgrade102.zelvo", "\"hold\": true"));
    offer("MG 102", packageUrl("/pkg/Upgrade102.zelvo"), source);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "cancel 42"), calls.end());
    EXPECT_FALSE(fs::exists(data() / "Upgrade101.zelvo"));
    EXPECT_FALSE(fs::exists(data() / "Upgrade101"));
    service.release("/pkg/Upgrade102.zelvo");
}

// Two groups of refusals with different ends: a failed fetch keeps the offer for a later try,
// while a bad signature drops it. In both no package file stays and no transfer starts.
TEST_F(UpgraderTest, RefusedPackagesLeaveNoFileAndNoTransfer)
{
    up->stateLoaded();
    struct Case {
        const char* name;
        // In the first table this is the scripted answer to the package request, in the second the
        // signature to serve.
        std::string answer;
    };
    // The damaged package is proper bencoding, but its info dictionary holds nothing except a
    // length. The last row is 1048576 + 1 bytes, one more than 1 MB.
    const std::vector<Case> cases = {
        {"damaged package", "\"body\": \"d4:infod6:lengthi5eee\""},
        {"empty body", "\"body\": \"\""},
        {"not found", "\"status\": 404, \"body\": \"no\""},
        {"redirect", "\"status\": 302, \"headers\": [[\"Location\", \"" + service.http("/pkg/plain.zelvo") + "\"]]"},
        {"over 1 MB", "\"huge\": 1048577"},
    };
    // The redirect points at a good package, so a client that followed it would end up with a
    // usable file, and the row would fail.
    ASSERT_TRUE(service.script("/pkg/plain.zelvo", "\"file\": \"" + package.packageFile.string() + "\""));
    // Grows by one each round, so each offer is newer than the one still pending and has a path of
    // its own. The five rows here use 101 to 105, the signature rows 106 to 109.
    uint32_t build = 101;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/pkg/u" + std::to_string(build) + ".zelvo";
        ASSERT_TRUE(service.script(path, c.answer));
        offer("MG " + std::to_string(build), packageUrl(path), source);
        // Without this check, the wait for fetching to end would pass at once if no fetch had ever
        // begun.
        ASSERT_TRUE(up->fetching());
        ASSERT_TRUE(pump([&] { return !up->fetching(); }));
        EXPECT_TRUE(up->packageFile().empty());
        EXPECT_FALSE(fs::exists(data() / ("Upgrade" + std::to_string(build) + ".zelvo")));
        // The offer stays, to be fetched again later.
        EXPECT_EQ("MG " + std::to_string(build), up->offerBuild().toString());
        ++build;
    }
    EXPECT_TRUE(started.empty());

    // A well-formed package whose signature is missing, damaged, over other
    // bytes or another key's: the offer is refused whole, with no file and
    // no transfer; the right one is taken.
    TestSigner other;
    std::string damaged = signed_();
    // One flipped bit keeps the length at 64 bytes, so the signature is wrong in content and not
    // in size.
    damaged[10] = static_cast<char>(damaged[10] ^ 1);
    const std::vector<Case> signatures = {
        {"missing", ""},
        {"damaged", damaged},
        {"over other bytes", signer.sign("another package")},
        {"another key's", other.sign(zvtest::readFile(package.packageFile))},
    };
    for (const Case& c : signatures) {
        SCOPED_TRACE(c.name);
        const std::string path = "/pkg/u" + std::to_string(build) + ".zelvo";
        // serve would turn the empty string into a proper signature, so the package is scripted
        // alone and its ".sig" answers 404.
        if (c.answer.empty()) {
            ASSERT_TRUE(service.script(path, "\"file\": \"" + package.packageFile.string() + "\""));
            ASSERT_TRUE(service.script(path + ".sig", "\"status\": 404, \"body\": \"no\""));
        } else {
            ASSERT_TRUE(serve(path, c.answer));
        }
        offer("MG " + std::to_string(build), packageUrl(path), source);
        ASSERT_TRUE(pump([&] { return !up->fetching(); }));
        // Shows that the fetch got as far as asking for the signature, so the package itself was
        // not what stopped it.
        EXPECT_EQ(1u, service.received(path + ".sig").size());
        // Unlike after a failed fetch, nothing is left to try again.
        EXPECT_FALSE(up->hasOffer());
        EXPECT_TRUE(up->packageFile().empty());
        EXPECT_FALSE(fs::exists(data() / ("Upgrade" + std::to_string(build) + ".zelvo")));
        EXPECT_FALSE(fs::exists(data() / ("Upgrade" + std::to_string(build) + ".zelvo.tmp")));
        ++build;
    }
    EXPECT_TRUE(started.empty());
    // Build 110 serves the same package bytes with the right signature. That it is taken shows the
    // four refusals before it came from the signatures.
    const std::string path = "/pkg/u" + std::to_string(build) + ".zelvo";
    ASSERT_TRUE(serve(path));
    offer("MG " + std::to_string(build), packageUrl(path), source);
    ASSERT_TRUE(pump([&] { return !started.empty(); }));
    EXPECT_TRUE(fs::exists(data() / ("Upgrade" + std::to_string(build) + ".zelvo")));
    // The facade's shutdown suspends the transfer: not through this
    // fixture's recorders, which go first.
    up->setTransfers(ZVUpgrader::Transfers());
}

TEST_F(UpgraderTest, StateElementRoundTripAndFoldersOutsideTheDataDirectory)
{
    // stateLoaded was not called, so the offer is kept but not fetched. That is why the element
    // below shows 0 for TorrentFinished and StopAt, and names no package file or folder.
    offer("MG 101", packageUrl(), source, 77);
    std::ostringstream out;
    // The second argument is the indent: two spaces before each element, four before the nested
    // BuildId. A result of 0 means success.
    ASSERT_EQ(0, up->save(out, 2));
    EXPECT_EQ("  <GettingURL>" + packageUrl() + "</GettingURL>\n"
              "  <UserMsg>New!</UserMsg>\n"
              "  <TorrentFinished>0</TorrentFinished>\n"
              "  <SeedDuration>77</SeedDuration>\n"
              "  <StopAt>0</StopAt>\n"
              "  <IsMajor>1</IsMajor>\n"
              "  <GettingBuild>\n"
              "    <BuildId>MG 101</BuildId>\n"
              "  </GettingBuild>\n",
              out.str());

    // A state naming a folder outside the data directory: loaded without it,
    // and a later offer deletes nothing there. StopAt that is no number
    // loads as 0.
    const fs::path outside = run.dir / "precious";
    fs::create_directories(outside);
    zvtest::writeFile(outside / "keep.txt", "keep");
    // A second upgrader on the same facade, so the offer made above plays no part in what is
    // loaded here.
    ZVUpgrader fresh(*run.ci);
    fresh.setRunningBuildForTest("MG 100");
    // Both the folder and the package file point outside the data directory. UserMsg, SeedDuration
    // and IsMajor are left out, and the load must succeed without them.
    const std::string state = "<UpgradeState><GettingURL>" + packageUrl() + "</GettingURL><ToDirectory>" +
                              outside.string() + "</ToDirectory><ZelvoFile>" + (outside / "keep.txt").string() +
                              "</ZelvoFile><TorrentFinished>1</TorrentFinished><StopAt>soon</StopAt>"
                              "<GettingBuild><BuildId>MG 101</BuildId></GettingBuild></UpgradeState>";
    boost::shared_ptr<ZVStanza> tree = ZVStanza::loadXMLSingle(state.c_str(), false);
    ASSERT_TRUE(tree);
    ASSERT_EQ(0, fresh.load(tree.get()));
    EXPECT_TRUE(fresh.contentFolder().empty());
    EXPECT_TRUE(fresh.packageFile().empty());
    // Only the two paths are dropped; the finished flag, the build and the URL of the same element
    // are kept.
    EXPECT_TRUE(fresh.finished());
    EXPECT_EQ(0, fresh.stopAt());
    EXPECT_EQ("MG 101", fresh.offerBuild().toString());
    EXPECT_EQ(packageUrl(), fresh.packageUrl());
    fresh.setLegalSource(source);
    // Replacing an offer is the moment when the old one's files are removed, so 102 over 101 would
    // delete keep.txt if the loaded paths had been kept.
    ZVCoreMsg* m = ZVCoreMsg_createUpgradeArrivedEvent(packageUrl().c_str(), source.c_str(), "MG 102", "", "", 1, false);
    fresh.upgradeArrived(m);
    ZVCoreMsg_destroy(m);
    EXPECT_EQ("MG 102", fresh.offerBuild().toString());
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    // Once initialized, a state is no longer taken.
    fresh.initialize();
    // The same tree loaded with 0 above, so the refusal comes from initialize and not from the
    // content.
    EXPECT_EQ(-1, fresh.load(tree.get()));
}

// The real private download: the fetched package becomes a private record
// of the facade whose events never reach the application, the stage
// survives a restart (no second fetch; the record is found again), and the
// completion is announced once.
TEST_F(UpgraderTest, PrivateDownloadThroughTheFacadeAcrossARestart)
{
    // Replaces the recorders with the facade's own transfers, so the torrent number is now read
    // from privateTorrent().
    up->useFacadeTransfers();
    ASSERT_TRUE(serve("/pkg/Upgrade.zelvo"));
    // A first run: no state file yet.
    run.ci->loadState();
    offer("MG 101", packageUrl(), source, 60);
    ASSERT_TRUE(pump([&] { return up->privateTorrent() != 0; }));
    const uint32_t first = up->privateTorrent();
    ASSERT_NE(nullptr, run.ci->getTorrentStatus(first));
    EXPECT_TRUE(run.ci->getTorrentStatus(first)->isPrivate());
    EXPECT_EQ((data() / "Upgrade101").wstring(), run.ci->getTorrentStatus(first)->m_dstDir.wstring());
    // Its progress is the facade's alone.
    std::vector<int32_t> seen;
    // The tick is queued behind the progress message and marks the end of the reading. Once it
    // comes out, the progress message has had its turn, so its absence from seen means the facade
    // kept it.
    run.ci->addCoreMessage(ZVCoreMsg_createDownloadPct(500, first));
    run.ci->addCoreMessage(ZVCoreMsg_createTick(nullptr));
    ZVCoreMsg* m = nullptr;
    while (run.ci->getCoreMessageTimeout(&m, 0) != ZV_ERR_TIMEOUT && m) {
        seen.push_back(m->type);
        const bool tick = m->type == ZV_MSG_TICK;
        ZVCoreMsg_destroy(m);
        if (tick)
            break;
    }
    EXPECT_EQ(std::find(seen.begin(), seen.end(), ZV_MSG_DOWNLOAD_PERCENT), seen.end());
    // The next facade opens the same data directory, so this one has to be stopped first.
    run.ci->shutdown();

    // The next run: the stage and the record come back from the state file.
    ZVCi* next = zvtest::makeTestCi();
    ASSERT_EQ(ZV_OK, next->initialize(data().wstring(), zvtest::freePort(100), 0, zvtest::testGuid()));
    ZVUpgrader& again = next->getUpgrader();
    again.setRunningBuildForTest("MG 100");
    // The offer and the package file are already back after initialize; the torrent record is
    // looked up only after loadState below.
    EXPECT_EQ("MG 101", again.offerBuild().toString());
    EXPECT_EQ((data() / "Upgrade101.zelvo").wstring(), again.packageFile().wstring());
    again.setLegalSource(source);
    ASSERT_EQ(ZV_OK, next->loadState());
    // The number is read anew, as the record need not have the same one in the next run.
    const uint32_t resumed = again.privateTorrent();
    ASSERT_NE(0u, resumed);
    ASSERT_NE(nullptr, next->getTorrentStatus(resumed));
    EXPECT_TRUE(next->getTorrentStatus(resumed)->isPrivate());
    EXPECT_FALSE(again.fetching());
    // The service has counted through both runs, so 1 means the restart fetched nothing.
    EXPECT_EQ(1u, service.received("/pkg/Upgrade.zelvo").size());
    // Complete: announced once, with the first file of the package.
    next->addCoreMessage(ZVCoreMsg_createDownloadPct(1000, resumed));
    next->addCoreMessage(ZVCoreMsg_createDownloadPct(1000, resumed));
    std::vector<std::string> paths;
    // With a wait of 0 the loop takes what is queued and stops, and both completions must have
    // been dealt with by then.
    while (next->getCoreMessageTimeout(&m, 0) != ZV_ERR_TIMEOUT && m) {
        if (m->type == ZV_XMPP_UPGRADEAVAILABLE)
            paths.push_back(ZVCoreMsg_params<XMPPUpgradeAvailableParams>(m)->path);
        EXPECT_NE(ZV_MSG_DOWNLOAD_PERCENT, m->type);
        ZVCoreMsg_destroy(m);
    }
    ASSERT_EQ(1u, paths.size());
    // A find result of 0 means the announced path begins with the content folder.
    EXPECT_EQ(0u, paths[0].find((data() / "Upgrade101").string())) << paths[0];
    EXPECT_TRUE(again.finished());
    next->shutdown();
    ZVCi_destroy(next);
}

// End to end on loopback: a logged-in facade takes an offer from its
// https legal source, fetches the package over https, downloads the
// installer privately from a seeding facade through the service's token
// and opentracker, and tells the application once where it lies.
TEST(UpgradeEndToEnd, AnOfferBecomesAnInstallerFromTheSwarm)
{
    const char* const NS = "http://127.0.0.1/services/0.8.0";
    zvservicetest::TestService service;
    ASSERT_TRUE(service.up());
    // The namespace, the CA file and the guest login are process-wide settings. They are set
    // before a facade exists and put back after the block that holds both facades.
    ZVProtocol::setServiceNamespace(NS);
    g_certFileName = service.pki.cert("ca");
    ZVServices::setGuestLogin("guest");

    zvtest::ScratchDir work;
    const zvtest::MadePackage made = zvtest::makePackage(work.path() / "src", L"Installer", {200000, 5}, 77);
    ASSERT_FALSE(made.packageFile.empty());
    std::string hex = made.hash.shortHex();
    // The tracker is given the hash in lower case.
    for (char& c : hex)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    zvtrackertest::Opentracker tracker({hex});
    ASSERT_NE(0, tracker.port) << "opentracker did not start";
    char id[65];
    TorrentIDToJSrv(made.hash, id);
    // One entry of the service directory. It uses single quotes because the text ends up inside a
    // double-quoted JSON string, and the empty xmlns keeps the entry out of an enclosing default
    // namespace.
    const auto item = [&](const char* name) {
        return std::string("<item xmlns=''><name>") + name + "</name><address>" +
               service.https(std::string("/services/") + name) + "</address></item>";
    };
    const auto scripted = [](const std::string& name, const std::string& inner, const std::string& session) {
        return "\"result\": \"" + name + "\", \"inner\": \"" + inner + "\"" +
               (session.empty() ? std::string() : ", \"session\": \"" + session + "\"");
    };
    std::string services;
    for (const char* n : {"SessionStart", "SessionEnd", "DStart", "ReqToken", "DComplete", "DInProgress",
                          "NodeProfile"})
        services += item(n);
    // The legal source of upgrades is the address that answers NodeProfile.
    services += "<item xmlns=''><name>ClientUpgrade</name><address>" + service.https("/services/NodeProfile") +
                "</address></item>";
    // The facades are given only the FindServices address; the addresses of the other services
    // reach them through this answer.
    ASSERT_TRUE(service.script("/services/FindServices", scripted("FindServicesResult", "<Services>" + services + "</Services>", "")));
    ASSERT_TRUE(service.script("/services/SessionStart", scripted("SessionStartResult", "<sessionId>s</sessionId>", "s")));
    // DStart tells a client which tracker to announce to and hands it the token, so both facades
    // meet at the local opentracker.
    ASSERT_TRUE(service.script("/services/DStart",
                               scripted("DStartResult", std::string("<torrentId>") + id + "</torrentId><tracker>" +
                                                            tracker.announceUrl() + "</tracker><token>tk</token>", "")));
    ASSERT_TRUE(service.script("/services/DComplete",
                               scripted("DCompleteResult", std::string("<torrentId>") + id + "</torrentId>", "")));
    TestSigner signer;
    // Declared outside the block of the facades, so the key stays trusted until both have stopped.
    TrustedKey trusted(signer.publicHex());
    ASSERT_TRUE(serveSigned(service, "/pkg/Upgrade36945.zelvo", made.packageFile,
                            signer.sign(zvtest::readFile(made.packageFile)), work.path()));

    // One facade with a data directory of its own, used once as the seed and once as the upgrading
    // client. pump keeps the type of each message that reaches the application and the path of
    // each announced installer.
    struct Node {
        Node(const zvservicetest::TestService& s, const ZVCoreOptions& options, const char* ns) : ci(zvtest::makeTestCi())
        {
            ci->setCoreOptions(options);
            fs::create_directories(dir / "data");
            result = ci->initialize((dir / "data").wstring(), zvtest::freePort(100), 0, zvtest::testGuid());
            // After a failed start the address is left alone; the test checks result before it
            // uses the node.
            if (result == ZV_OK)
                ci->getServiceAddresses().setAddressOf("FindServices", s.https("/services/FindServices"), ns);
        }
        // Also runs when a fatal check leaves the test early, so a facade still running is shut
        // down before it is destroyed.
        ~Node()
        {
            if (ci->isRunning())
                ci->shutdown();
            ZVCi_destroy(ci);
        }
        void pump()
        {
            ZVCoreMsg* m = nullptr;
            while (ci->getCoreMessageTimeout(&m, 5) != ZV_ERR_TIMEOUT && m) {
                types.push_back(m->type);
                if (m->type == ZV_XMPP_UPGRADEAVAILABLE)
                    installers.push_back(ZVCoreMsg_params<XMPPUpgradeAvailableParams>(m)->path);
                ZVCoreMsg_destroy(m);
            }
        }
        // Outlives the facade: the destructor's body destroys ci before the members go, and the
        // scratch directory with them.
        zvtest::ScratchDir dir;
        ZVCi* ci;
        ZVResult result = ZV_FAILURE;
        std::vector<int32_t> types;
        std::vector<std::string> installers;
    };
    // The facades stop before the settings their service threads read go back.
    {
        Node seed(service, zvtest::seedingOptions(), NS);
        Node node(service, zvtest::loopbackOptions(), NS);
        ASSERT_EQ(ZV_OK, seed.result);
        ASSERT_EQ(ZV_OK, node.result);
        // One below the offered 36945, so the offer counts as newer.
        node.ci->getUpgrader().setRunningBuildForTest("MG 36944");
        node.ci->loadState();
        seed.ci->login("user", "pw", nullptr);
        node.ci->login("user", "pw", nullptr);
        // Both queues are emptied in each round, so neither facade stands still while the other
        // logs in.
        ASSERT_TRUE(zvtest::waitUntil(
            [&] { return seed.pump(), node.pump(), seed.ci->isLoggedIn() && node.ci->isLoggedIn(); }, 20000));
        // The content is put in place before the download starts, so the seed can complete from
        // its own files.
        zvtest::placeFiles(made, seed.dir / "files");
        uint32_t seedNo = 0;
        ASSERT_EQ(ZV_OK, seed.ci->startDownload(made.packageFile.wstring(), (seed.dir / "files").wstring(), &seedNo,
                                                false, "", true));
        seed.ci->findTorrent(seedNo)->m_startedOnce = true;
        // The offer waits until the seed is complete, so the client has a full source to download
        // from.
        ASSERT_TRUE(zvtest::waitUntil([&] { return seed.pump(), seed.ci->findTorrent(seedNo)->m_completed; }, 30000));

        // The offer, as the NodeProfile answer's reader posts it.
        const std::string source = service.https("/services/NodeProfile");
        const std::string url = service.https("/pkg/Upgrade36945.zelvo");
        // Goes through the facade's queue instead of calling the upgrader directly, so the
        // facade's own dispatch is tested too.
        node.ci->addCoreMessage(
            ZVCoreMsg_createUpgradeArrivedEvent(url.c_str(), source.c_str(), "MG 36945", "t", "Restart to upgrade", 60, false));
        // The text printed on a timeout shows how far the upgrade got: package fetched, private
        // torrent started, DStart asked, download complete.
        ASSERT_TRUE(zvtest::waitUntil([&] { return seed.pump(), node.pump(), !node.installers.empty(); }, 60000))
            << "no upgrade announced: fetched " << service.received("/pkg/Upgrade36945.zelvo").size() << ", private tor# "
            << node.ci->getUpgrader().privateTorrent() << ", DStart " << service.received("/services/DStart").size()
            << ", package " << node.ci->getUpgrader().packageFile().string() << ", completed "
            << (node.ci->findTorrent(node.ci->getUpgrader().privateTorrent())
                    ? node.ci->findTorrent(node.ci->getUpgrader().privateTorrent())->m_completed
                    : false);
        const fs::path folder = node.dir / "data" / "Upgrade36945";
        // Comparing with a list of one entry checks the path, the package's first file, and that
        // it was announced once.
        EXPECT_EQ(std::vector<std::string>{(folder / made.names[0]).string()}, node.installers);
        for (size_t i = 0; i < made.names.size(); ++i)
            EXPECT_EQ(made.contents[i], zvtest::readFile(folder / made.names[i])) << i;
        // The private transfer's progress never reached the application.
        EXPECT_EQ(std::find(node.types.begin(), node.types.end(), ZV_MSG_DOWNLOAD_PERCENT), node.types.end());
        EXPECT_EQ(1u, service.received("/pkg/Upgrade36945.zelvo").size());
    }
    ZVServices::setGuestLogin("");
    g_certFileName.clear();
    // ZVCi_getServiceNamespace supplies the namespace to go back to, so later tests do not run
    // with this one's.
    ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
}

} // namespace ZV_UNIT_ID
