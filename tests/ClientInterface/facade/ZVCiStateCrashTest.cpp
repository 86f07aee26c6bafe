// Processes killed with SIGKILL: a facade saving in a loop, killed at
// random moments, always leaves a whole state file holding the state of
// one save; a facade killed inside a session has that session ended as a
// crash, with the test service seeing the SessionEnd, at the next start.
//
// The children are this test program again, running one of the *Child
// tests below with ZV_STATE_CHILD set. Those are disabled, so that no run
// counts them as tests that passed: only a child's command line runs them.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ZVCertDb.h"
#include "ZVCi.h"
#include "ZVCiStateTestSupport.h"
#include "ZVCiTestSupport.h"
#include "ZVCoreMsg.h"
#include "ZVProtocol.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceTestSupport.h"
#include "ZVServices.h"
#include "ZVStanza.h"
#include "ZVStateFile.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;
using zvstatetest::Child;
using zvstatetest::CiOver;
using zvstatetest::childEnv;
using zvstatetest::kChildProgressFd;
using zvstatetest::saveFile;

const char* const NS = "http://127.0.0.1/services/0.8.0";

// The counter a saver's file holds, twice: as an attribute and as a zone
// key, so that a file mixing two saves shows.
struct Counter {
    bool whole = false;
    long long n = -1;
};

Counter counterIn(const fs::path& file)
{
    Counter c;
    ZVStateFile::Document doc;
    bool missing = false;
    if (ZVStateFile::readFile(file.wstring(), &doc, &missing) != ZV_OK)
        return c;
    ZVStateFile::Settings s;
    ZVStateFile::readSettings(*doc.root, &s);
    const ZVBuf* n = s.attributes.get("n");
    const auto key = s.zoneKeys.find(1);
    if (n == nullptr || key == s.zoneKeys.end() || key->second != "k" + std::string(n->data, n->length))
        return c;
    c.whole = true;
    c.n = std::atoll(std::string(n->data, n->length).c_str());
    return c;
}

// What a saver child tells its parent, one byte each: it has begun (before
// its facade reads the state), and each save it has made.
const char kBegun = 'b';
const char kSaved = 's';

void tellParent(char mark)
{
    if (childEnv("ZV_STATE_PROGRESS") == "1")
        (void)!::write(kChildProgressFd, &mark, 1);
}

TEST(ZVCiStateCrashTest, DISABLED_SaverChild)
{
    if (childEnv("ZV_STATE_CHILD") != "saver")
        return;
    tellParent(kBegun);
    CiOver c(childEnv("ZV_STATE_DIR"));
    ASSERT_EQ(ZV_OK, c.result);
    const ZVBuf* start = c.ci->getAttrList().get("n");
    long long n = start != nullptr ? std::atoll(std::string(start->data, start->length).c_str()) : 0;
    // Large enough that a kill often lands inside a write.
    const std::string pad(200000, 'p');
    c.ci->setLocalAttribute("pad", pad.data(), static_cast<int>(pad.size()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        ++n;
        const std::string text = std::to_string(n);
        c.ci->setLocalAttribute("n", text.data(), static_cast<int>(text.size()));
        c.ci->zoneKeys()[1] = "k" + text;
        if (c.ci->saveState() == ZV_OK)
            tellParent(kSaved);
    }
}

// The parent's end of a saver child's progress: a pipe whose other end the
// child gets as kChildProgressFd, and when its marks came.
class Progress {
public:
    using Clock = std::chrono::steady_clock;

    Progress()
    {
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        m_read = fds[0];
        // Never the child's own number: a descriptor handed to itself
        // would stay close-on-exec.
        m_write = ::fcntl(fds[1], F_DUPFD_CLOEXEC, kChildProgressFd + 1);
        ::close(fds[1]);
    }
    ~Progress()
    {
        closeWrite();
        if (m_read >= 0)
            ::close(m_read);
    }
    int writeEnd() const { return m_write; }
    // Once the child holds its copy: the child's end is then its alone, so
    // its death ends the pipe.
    void closeWrite()
    {
        if (m_write >= 0)
            ::close(m_write);
        m_write = -1;
    }
    // Waits until the child has begun and made saves saves; false when it
    // ended first, sent something else, or went 30 s without a mark.
    bool until(int saves)
    {
        while (!m_begun || static_cast<int>(m_saved.size()) < saves) {
            pollfd p = {m_read, POLLIN, 0};
            char mark = 0;
            if (m_read < 0 || ::poll(&p, 1, 30000) != 1 || ::read(m_read, &mark, 1) != 1)
                return false;
            if (mark == kBegun && !m_begun) {
                m_begun = true;
                m_begunAt = Clock::now();
            } else if (mark == kSaved && m_begun) {
                m_saved.push_back(Clock::now());
            } else {
                return false;
            }
        }
        return true;
    }
    // From its beginning to its first save (reading the state, then
    // writing it), and one save of its loop; 0 where not seen.
    long long startUs() const { return m_saved.empty() ? 0 : micros(m_saved.front() - m_begunAt); }
    long long saveUs() const
    {
        return m_saved.size() < 2 ? 0 : micros((m_saved.back() - m_saved.front()) / static_cast<long long>(m_saved.size() - 1));
    }

private:
    static long long micros(Clock::duration d)
    {
        return std::max<long long>(1, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    }

    int m_read = -1;
    int m_write = -1;
    bool m_begun = false;
    Clock::time_point m_begunAt;
    std::vector<Clock::time_point> m_saved;
};

// Each kill starts the whole test program again; under the thread checker
// that start costs about ten times as much, so it kills fewer.
#if defined(__SANITIZE_THREAD__)
const int kKills = 50;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
const int kKills = 50;
#else
const int kKills = 200;
#endif
#else
const int kKills = 200;
#endif

TEST(ZVCiStateCrashTest, AFacadeKilledWhileSavingLeavesAWholeFile)
{
    zvtest::ScratchDir dir;
    const fs::path data = dir / "data";
    const std::vector<std::string> env = {"ZV_STATE_CHILD=saver", "ZV_STATE_DIR=" + data.string(),
                                          "ZV_STATE_PROGRESS=1"};
    // Each kill waits for its own child's progress, so that a start slowed
    // by load waits longer instead of widening every window: it lands
    // inside the child's start or first save, or inside the save after a
    // few of its own, at a point drawn from how long the children's starts
    // and saves took (the latest seen).
    long long startUs = 0;
    long long saveUs = 0;
    const auto learn = [&](const Progress& p) {
        if (p.startUs() != 0)
            startUs = p.startUs();
        if (p.saveUs() != 0)
            saveUs = p.saveUs();
    };
    {
        Progress p;
        Child first("ZVCiStateCrashTest.DISABLED_SaverChild", env, p.writeEnd());
        ASSERT_GT(first.pid, 0);
        p.closeWrite();
        ASSERT_TRUE(p.until(5));
        learn(p);
    }
    std::mt19937_64 rng(0x54);
    long long last = counterIn(saveFile(data)).n;
    ASSERT_GE(last, 5);
    int advanced = 0;
    int insideWrite = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE(kill);
        const int saves = static_cast<int>(rng() % 5);
        {
            Progress p;
            Child child("ZVCiStateCrashTest.DISABLED_SaverChild", env, p.writeEnd());
            ASSERT_GT(child.pid, 0);
            p.closeWrite();
            ASSERT_TRUE(p.until(saves)) << "the child never made " << saves << " saves";
            const long long windowUs = saves == 0 ? startUs : saveUs;
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<unsigned long long>(windowUs)));
            child.kill();
            learn(p);
        }
        const Counter now = counterIn(saveFile(data));
        ASSERT_TRUE(now.whole) << zvtest::readWholeFile(saveFile(data).string()).substr(0, 200);
        // The state of a save: the last one seen, or one made since; and
        // every save the child said it made is there.
        ASSERT_GE(now.n, last + saves);
        // A temporary file left behind is either torn (dropped at the next
        // start) or a whole newer state (taken at the next start).
        const Counter tmp = counterIn(data / "zelvo.save.tmp");
        if (tmp.whole) {
            EXPECT_GE(tmp.n, now.n);
        }
        advanced += now.n > last ? 1 : 0;
        // (A child that saved had dropped or taken any earlier one.)
        insideWrite += saves > 0 && fs::exists(data / "zelvo.save.tmp") ? 1 : 0;
        last = now.n;
    }
    // Most kills came after a save of their own, and some inside a write
    // (between its temporary file's start and the rename).
    EXPECT_GT(advanced, kKills / 4);
    EXPECT_GT(insideWrite, 0);
}

TEST(ZVCiStateCrashTest, DISABLED_LoginChild)
{
    if (childEnv("ZV_STATE_CHILD") != "login")
        return;
    ZVProtocol::setServiceNamespace(NS);
    g_certFileName = childEnv("ZV_STATE_CA");
    ZVServices::setGuestLogin("guest");
    CiOver c(childEnv("ZV_STATE_DIR"));
    ASSERT_EQ(ZV_OK, c.result);
    c.ci->getServiceAddresses().setAddressOf("FindServices", childEnv("ZV_STATE_SERVICE"), NS);
    c.ci->login("user", "pw", nullptr);
    bool in = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        ZVCoreMsg* m = nullptr;
        if (c.ci->getCoreMessageTimeout(&m, 20) == ZV_ERR_TIMEOUT || m == nullptr)
            continue;
        if (m->type == ZV_MSG_LOGIN_RESULT && m->result == ZV_OK && !in) {
            in = true;
            zvtest::writeFile(fs::path(childEnv("ZV_STATE_DIR")) / "logged-in", "1");
        }
        ZVCoreMsg_destroy(m);
    }
}

TEST(ZVCiStateCrashTest, ASessionLeftOpenByAKilledRunEndsAsACrash)
{
    zvservicetest::TestService service;
    ASSERT_TRUE(service.up());
    const auto url = [&](const std::string& name) { return service.https("/services/" + name); };
    const auto item = [](const std::string& name, const std::string& u) {
        return "<item xmlns=''><name>" + name + "</name><address>" + u + "</address></item>";
    };
    ASSERT_TRUE(service.script("/services/FindServices",
                               "\"result\": \"FindServicesResult\", \"inner\": \"<Services>" +
                                   item("SessionStart", url("SessionStart")) + item("SessionEnd", url("SessionEnd")) +
                                   "</Services>\""));
    ASSERT_TRUE(service.script("/services/SessionStart",
                               "\"result\": \"SessionStartResult\", \"inner\": \"<sessionId>killed-run</sessionId>\", \"session\": \"hdr-1\"",
                               "0"));
    ASSERT_TRUE(service.script("/services/SessionStart",
                               "\"result\": \"SessionStartResult\", \"inner\": \"<sessionId>next-run</sessionId>\", \"session\": \"hdr-2\"",
                               "1"));
    zvtest::ScratchDir dir;
    const fs::path data = dir / "data";
    {
        Child child("ZVCiStateCrashTest.DISABLED_LoginChild",
                    {"ZV_STATE_CHILD=login", "ZV_STATE_DIR=" + data.string(), "ZV_STATE_SERVICE=" + url("FindServices"),
                     "ZV_STATE_CA=" + service.pki.cert("ca")});
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(zvtest::waitUntil([&] { return fs::exists(data / "logged-in"); }, 30000));
        // The state is written at the end of the pump turn that took the
        // login, which may come just after the child saw its result.
        EXPECT_TRUE(zvtest::waitUntil(
            [&] {
                return zvtest::readWholeFile(saveFile(data).string())
                           .find("<StartedSessionId>killed-run</StartedSessionId>") != std::string::npos;
            },
            10000))
            << "the killed run's session never reached its state file";
        child.kill();
    }
    EXPECT_TRUE(service.received("/services/SessionEnd").empty());

    // The next start, in this process.
    ZVProtocol::setServiceNamespace(NS);
    g_certFileName = service.pki.cert("ca");
    ZVServices::setGuestLogin("guest");
    {
        CiOver c(data);
        ASSERT_EQ(ZV_OK, c.result);
        c.ci->getServiceAddresses().setAddressOf("FindServices", url("FindServices"), NS);
        c.ci->login("user", "pw", nullptr);
        ASSERT_TRUE(zvtest::waitUntil(
            [&] {
                ZVCoreMsg* m = nullptr;
                while (c.ci->getCoreMessageTimeout(&m, 20) != ZV_ERR_TIMEOUT && m != nullptr)
                    ZVCoreMsg_destroy(m);
                return service.received("/services/SessionEnd").size() >= 1;
            },
            20000));
        const std::string body = zvservicetest::field(service.received("/services/SessionEnd").at(0), "body");
        EXPECT_NE(std::string::npos, body.find("<sessionId>killed-run</sessionId> <reasonCode>-1000</reasonCode> "
                                               "<reason>Program crashed last run</reason> <timeOffset>"))
            << body;
        EXPECT_EQ(2u, service.received("/services/SessionStart").size());
        EXPECT_EQ("next-run", c.ci->sessionId());
    }
    g_certFileName.clear();
    ZVServices::setGuestLogin("");
    ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
}

} // namespace ZV_UNIT_ID
