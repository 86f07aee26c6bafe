/*
 * Checks the scheduler's two decisions as plain function calls on hand-built entries: which state
 * each transfer gets, and whether a changed score calls for a new ranking. Small builders make the
 * entries, and a table of cases feeds them through S::decide together with limits and a start-up
 * flag. The returned states are turned into two strings, a tally and a per-entry sequence, so that
 * a mismatch reads at a glance. The score tests need no table and call scoreChangeMatters directly
 * with the index of the entry that changed.
 */
#include "ZVSeedingScheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ZV_UNIT_ID {

namespace {

typedef ZVSeedingScheduler S;

// The fourth field marks the transfer as complete. The state matters where a decision leaves it
// alone or depends on what runs now, so those tests pass RUN or STOPPED.
S::Entry finished(int seeds, float score, uint32_t state = S::STORED)
{
    return S::Entry{state, true, false, true, false, seeds, score};
}
S::Entry download(bool streamed = false)
{
    return S::Entry{S::STORED, true, false, false, streamed, 3, 0.5f};
}
S::Entry publisher()
{
    // The third flag sets this apart from finished(): with a download present this entry still
    // runs, while finished ones are stopped.
    return S::Entry{S::STORED, true, true, true, false, 0, 0.0f};
}

// Takes v by value, so calls nest to join groups. Scores climb by 0.01 per entry, so within a
// group the later ones rank higher and expected strings show the stopped entries first.
std::vector<S::Entry> many(std::vector<S::Entry> v, int n, int seeds, float scoreBase)
{
    for (int i = 0; i < n; ++i)
        v.push_back(finished(seeds, scoreBase + 0.01f * static_cast<float>(i)));
    return v;
}

// "2:12 4:8" = twelve entries got RUN and eight STOPPED, for a quick whole view.
std::string counts(const std::vector<uint32_t>& states)
{
    // States index this array directly, so it needs a cell for each value from 0 to 4; a further
    // state needs a larger array and loop bound.
    int c[5] = {0, 0, 0, 0, 0};
    for (uint32_t s : states)
        ++c[s];
    std::string out;
    for (int s = 0; s < 5; ++s)
        if (c[s])
            out += (out.empty() ? "" : " ") + std::to_string(s) + ":" + std::to_string(c[s]);
    return out;
}

struct Case {
    const char* name;
    std::vector<S::Entry> entries;
    S::Params params;
    bool inStartup;
    std::string want;   // counts, then per-entry states where they matter
    // One digit per entry in input order; when empty, only the counts are compared.
    std::string wantStates;
};

S::Params params(unsigned maxRun, unsigned minSeeds)
{
    S::Params p;
    p.maxRun = maxRun;
    p.minSeeds = minSeeds;
    return p;
}

// Position in the text equals entry index only while every state is a single digit.
std::string join(const std::vector<uint32_t>& v)
{
    std::string out;
    for (uint32_t s : v)
        out += std::to_string(s);
    return out;
}

class ZVSeedingSchedulerTest : public ::testing::TestWithParam<Case> {};

std::vector<Case> cases()
{
    std::vector<Case> c;
    // E: twenty well seeded, the scores rising with the index.
    const std::vector<S::Entry> twenty = many({}, 20, 10, 0.1f);
    c.push_back({"E: the twelve best of twenty seed", twenty, S::Params(), false, "2:12 4:8",
                 "44444444222222222222"});
    // Thin swarms use up slots first: 3 of 12 are taken, the 9 best scores get the rest, and 20 -
    // 9 = 11 stop.
    c.push_back({"D before E: three thin swarms take three of the slots",
                 many(many({}, 3, 2, 0.0f), 20, 10, 0.1f), S::Params(), false, "2:12 4:11",
                 "222" "44444444444" "222222222"});
    // All 15 run, more than the twelve that the well seeded get, because 4 seeds still counts as
    // thin under the default parameters.
    c.push_back({"D has no limit", many({}, 15, 4, 0.1f), S::Params(), false, "2:15", ""});
    c.push_back({"a seed count not known yet ranks with E", {finished(-1, 0.9f), finished(10, 0.5f),
                                                               finished(10, 0.1f)},
                 params(2, 4), false, "2:2 4:1", "224"});
    c.push_back({"C: a download stops every finished transfer", many({download()}, 3, 1, 0.1f), S::Params(),
                 false, "2:1 4:3", "2444"});
    // The last entry has a single seed and is stopped all the same: a thin swarm gives no
    // exemption while a download is present.
    c.push_back({"B and C: the publisher runs, the download is choked", {publisher(), download(), finished(10, 0.2f),
                                                                         finished(1, 0.2f)},
                 S::Params(), false, "2:1 3:1 4:2", "2344"});
    c.push_back({"A and C: a streamed and a plain download both run", {download(true), download()}, S::Params(),
                 false, "2:2", "22"});
    c.push_back({"start-up mode leaves finished transfers alone", {finished(10, 0.2f, S::RUN), finished(1, 0.2f)},
                 S::Params(), true, "1:1 2:1", "21"});
    // With a download present, start-up mode no longer protects the finished transfer, which goes
    // from STORED to STOPPED.
    c.push_back({"start-up mode still runs a download", {download(), finished(1, 0.2f)}, S::Params(), true,
                 "2:1 4:1", "24"});
    c.push_back({"a transfer without a tracker reply is ignored", {S::Entry{S::UNSET, true, false, false, false, -1, 0},
                                                                   finished(10, 0.2f)},
                 S::Params(), false, "0:1 2:1", "02"});
    // minSeeds 0: only empty swarms are thin; maxRun 5 caps the rest.
    std::vector<S::Entry> zeros = many(many({}, 2, 0, 0.0f), 8, 3, 0.1f);
    // A swarm is thin when its seeds are at or below minSeeds, so 0 qualifies here and 3 does not.
    // The two empty ones leave 5 - 2 = 3 slots for the eight others.
    c.push_back({"setOssParams(5, 0, ..)", zeros, params(5, 0), false, "2:5 4:5", "22" "44444222"});
    c.push_back({"more empty swarms than maxRun all seed", many({}, 7, 0, 0.0f), params(5, 0), false, "2:7", ""});
    return c;
}

} // namespace

TEST_P(ZVSeedingSchedulerTest, Decides)
{
    const Case& c = GetParam();
    const std::vector<uint32_t> got = S::decide(c.entries, c.params, c.inStartup);
    EXPECT_EQ(c.want, counts(got));
    if (!c.wantStates.empty()) {
        EXPECT_EQ(c.wantStates, join(got));
    }
}

// Test names may hold only letters, digits and underscores, so the index stands in for the prose
// name. It counts the push_back calls from 0, and inserting a case renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Groups, ZVSeedingSchedulerTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });

TEST(ZVSeedingSchedulerScoreTest, OnlyAChangeBeyondTheThresholdAsksForARanking)
{
    const struct {
        const char* name;
        float stoppedScore;   // the changed one, stopped
        bool want;
    } cases[] = {{"1.05 against 1.0: within 10 %", 1.05f, false}, {"1.2 against 1.0", 1.2f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The weakest running score, 1.0, is the one to beat: with the 10 % margin the bar is 1.1,
        // which 1.05 misses and 1.2 clears, although 3.0 stays out of reach.
        std::vector<S::Entry> e = {finished(10, 1.0f, S::RUN), finished(10, 3.0f, S::RUN),
                                   finished(10, c.stoppedScore, S::STOPPED)};
        EXPECT_EQ(c.want, S::scoreChangeMatters(e, 2, S::Params()));
    }
    // A running transfer whose score fell below a stopped one's by more than the threshold.
    std::vector<S::Entry> e = {finished(10, 0.5f, S::RUN), finished(10, 1.0f, S::STOPPED)};
    EXPECT_TRUE(S::scoreChangeMatters(e, 0, S::Params()));
    // Uninitialized others and other states are passed over.
    e = {finished(10, 0.5f, S::RUN), finished(10, 9.0f, S::STOPPED), finished(10, 9.0f, S::STORED)};
    // Both 9.0 scores far exceed 0.5, so counting either entry as a stopped rival would turn the
    // answer to true.
    e[1].initialized = false;
    EXPECT_FALSE(S::scoreChangeMatters(e, 0, S::Params()));
}

}  // namespace ZV_UNIT_ID
