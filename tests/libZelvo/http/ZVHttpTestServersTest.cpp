// The tests' own child processes: stopping one ends it even when it missed
// the first signal, as nginx does when the signal lands just before it
// waits for events; a test's teardown never hangs on it.

#include <cerrno>
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "ZVHttpTestServers.h"

namespace ZV_UNIT_ID {

TEST(ZVChildProcessTest, StopEndsAChildThatLetTheFirstSignalPass)
{
    zvtest::ChildProcess child;
    // The first SIGTERM only puts its default back, as a lost signal leaves
    // the child running; the next one ends it.
    ASSERT_TRUE(child.start({"/bin/sh", "-c", "trap 'trap - TERM' TERM; echo ready; while :; do sleep 0.05; done"}));
    ASSERT_EQ("ready", child.readLine());
    const pid_t pid = child.pid();
    ASSERT_GT(pid, 0);
    child.stop();
    EXPECT_EQ(-1, child.pid());
    // Reaped: no such process any more.
    errno = 0;
    EXPECT_NE(0, kill(pid, 0));
    EXPECT_EQ(ESRCH, errno);
}

} // namespace ZV_UNIT_ID
