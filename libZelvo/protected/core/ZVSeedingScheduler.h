#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Which transfers may upload: everything downloading, streamed or being
// published runs; finished transfers share maxRun seeding slots by score,
// those in thinly seeded swarms always seed. Pure decisions over the facts
// of each transfer, so the core thread's registry and a table test use the
// same code.
class ZVSeedingScheduler {
public:
    // ZVTorrent::ZVTorrentSeedState values.
    enum { UNSET = 0, STORED = 1, RUN = 2, CHOKED = 3, STOPPED = 4 };

    struct Params {
        Params() : maxRun(12), minSeeds(4), seedChangeThreshold(0.1f) {}
        unsigned int maxRun;
        unsigned int minSeeds;
        float seedChangeThreshold;
    };

    struct Entry {
        uint32_t state;
        bool initialized;
        bool publishing;
        bool finished;    // nothing left to download
        bool streamed;
        int seeds;        // of the last tracker reply, -1 before one
        float score;
    };

    // The new run state of every entry, in order; UNSET entries keep theirs,
    // and so do finished ones during start-up mode while nothing else is active.
    static std::vector<uint32_t> decide(const std::vector<Entry>& entries, const Params& params, bool inStartup);

    // Whether entry `changed`, after a new score, may swap places with a
    // running or a non-running finished transfer by more than the threshold.
    static bool scoreChangeMatters(const std::vector<Entry>& entries, size_t changed, const Params& params);
};
