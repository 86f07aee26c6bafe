// The thread checker's suppressions (tests/tsan.supp) match a report's
// frames by their functions' names, which it knows only through a
// symbolizer: without one, every report a suppression should take fires
// as a race, in tests that have none of their own. This race is suppressed
// by its function's name, so the thread checker's tree passes it only where
// frames are named. (The other trees run it without the race.)

#include <thread>

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define ZV_CANARY_RACES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZV_CANARY_RACES 1
#endif
#endif

namespace ZV_UNIT_ID {

int g_canary = 0;

__attribute__((noinline)) void zvTsanSuppressionCanaryWrite(int value)
{
#ifdef ZV_CANARY_RACES
    g_canary = value;
#else
    __atomic_store_n(&g_canary, value, __ATOMIC_RELAXED);
#endif
}

TEST(ZVTsanSuppressionTest, ARaceSuppressedByNameIsSuppressed)
{
    std::thread a([] {
        for (int i = 0; i < 1000; ++i)
            zvTsanSuppressionCanaryWrite(i);
    });
    std::thread b([] {
        for (int i = 0; i < 1000; ++i)
            zvTsanSuppressionCanaryWrite(-i);
    });
    a.join();
    b.join();
    EXPECT_LE(__atomic_load_n(&g_canary, __ATOMIC_RELAXED), 999);
}

} // namespace ZV_UNIT_ID

#undef ZV_CANARY_RACES
