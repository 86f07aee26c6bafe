#pragma once

// What the tests of players over a download share: a player run as a child
// process, and the base of their fixture, two engines on 127.0.0.1 (a seed
// and a viewer whose local servers the players read from). Each fixture
// starts the engines and its transfers itself.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ZVConnMan.h"
#include "ZVCore.h"
#include "ZVCoreTestSupport.h"
#include "ZVExtensionManager.h"
#include "ZVLog.h"
#include "ZVNetAddr.h"
#include "ZVNetCore.h"
#include "ZVPackageTestSupport.h"
#include "ZVTestCommand.h"
#include "ZVTorrent.h"
#include "ZVTrackerResponse.h"

extern char** environ;

namespace zvtest {

// A player run as a child process; waited for by pid and stopped by pid.
class PlayerProcess {
public:
    explicit PlayerProcess(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (argv[0] == nullptr || posix_spawnp(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
    }
    // A command line run by the shell, its output (both streams) in the log.
    PlayerProcess(const std::string& command, const std::string& log)
        : PlayerProcess(std::vector<std::string>{"/bin/sh", "-c",
                                                 "exec " + command + " >'" + log + "' 2>&1 </dev/null"})
    {
    }
    ~PlayerProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int status;
            waitpid(m_pid, &status, 0);
        }
    }
    PlayerProcess(const PlayerProcess&) = delete;
    PlayerProcess& operator=(const PlayerProcess&) = delete;

    bool started() const { return m_pid > 0; }

    // The exit status once the player has ended by itself; -1 when it still
    // ran at the time-out (or never ran).
    int waitExit(int timeoutMs)
    {
        int code = -1;
        waitUntil(
            [&] {
                int status = 0;
                if (m_pid <= 0 || waitpid(m_pid, &status, WNOHANG) != m_pid)
                    return m_pid <= 0;
                m_pid = -1;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            timeoutMs);
        return code;
    }

private:
    pid_t m_pid = -1;
};

// The two engines' fixture: what it holds and how it watches the viewer.
class PlaybackSwarmTest : public ::testing::Test {
protected:
    PlaybackSwarmTest()
    {
        static const ZVResult registered = ZVExtensionManager::initApp();
        (void)registered;
        if (getenv("ZV_TEST_DEBUG"))
            ZVLog_logLevels(true, true, true, true);
    }
    ~PlaybackSwarmTest() override
    {
        viewer.reset();
        seed.reset();
    }

    // Tells the viewer's transfer of the seed, as a tracker answer would.
    void announceSeed(unsigned int id) { announcePeer(id, seed->getSwarmPort()); }
    // Tells it of a peer on 127.0.0.1 at the port.
    void announcePeer(unsigned int id, uint16_t port)
    {
        ZVTorrent* t = viewer->lookupTorrent(id);
        ASSERT_NE(nullptr, t);
        ZVTrackerResponse::AddrList tcp;
        tcp.push_back(ZVNetAddr("127.0.0.1:" + std::to_string(port)));
        t->getNetCore()->schedBlock(
            [t, tcp] {
                if (t->getConnMan() != nullptr)
                    t->getConnMan()->announceList(tcp, ZVTrackerResponse::AddrList(),
                                                  ZVTrackerResponse::TimedPeerList(), t->getIsZelvoTorrent());
            },
            false);
    }

    // The most of the transfer the viewer has said it holds.
    uint64_t bytesHave(unsigned int id)
    {
        uint64_t have = 0;
        for (const CoreEvent& e : viewerListener->events("bytesArrived"))
            if (e.id == id)
                have = std::max<uint64_t>(have, e.value);
        return have;
    }

    // Whether a player's stream has bound to the viewer's transfer (core thread).
    bool beingStreamed(unsigned int id)
    {
        ZVTorrent* t = viewer->lookupTorrent(id);
        bool on = false;
        if (t != nullptr)
            t->getNetCore()->schedBlock([&] { on = t->beingStreamed(); }, true);
        return on;
    }

    ScratchDir dir;
    uint16_t localPort = 0;
    RecordingCoreListener* seedListener = nullptr;
    RecordingCoreListener* viewerListener = nullptr;
    std::unique_ptr<ZVCore> seed;
    std::unique_ptr<ZVCore> viewer;
};

}  // namespace zvtest
