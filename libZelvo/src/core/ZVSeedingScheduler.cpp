/*
 * Decides which transfers run, are choked or stop, working on a list of entries and returning one
 * state per entry in the same order. decide sorts the entries into groups by what they are busy
 * with; finished ones that are merely seeding can be given a turn when nothing is streamed,
 * published or downloaded. scoreChangeMatters compares one entry's score with the others, by a
 * margin, to tell whether a new ranking could change who runs.
 */
#include "ZVSeedingScheduler.h"

#include <functional>
#include <map>

std::vector<uint32_t> ZVSeedingScheduler::decide(const std::vector<Entry>& entries, const Params& params,
                                                 bool inStartup)
{
    std::vector<uint32_t> out(entries.size());
    std::vector<size_t> active, downloads, thin;
    // Highest score first; equal scores keep the registry's order.
    std::multimap<float, size_t, std::greater<float> > ranked;
    bool publishing = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        out[i] = e.state;
        // An UNSET entry joins no group, so it keeps its state and does not stop the others from
        // seeding.
        if (e.state == UNSET)
            continue;
        if (!e.finished && e.streamed) {
            active.push_back(i);
        } else if (e.publishing) {
            active.push_back(i);
            publishing = true;
        } else if (!e.finished) {
            // A negative seed count never counts as thin; such an entry is ranked by its score
            // instead.
            downloads.push_back(i);
        } else if (e.seeds >= 0 && static_cast<unsigned int>(e.seeds) <= params.minSeeds) {
            thin.push_back(i);
        } else {
            ranked.insert(std::make_pair(e.score, i));
        }
    }
    for (size_t i : active)
        out[i] = RUN;
    // Downloads do not upload while a package is being published.
    for (size_t i : downloads)
        out[i] = publishing ? CHOKED : RUN;
    if (!active.empty() || !downloads.empty()) {
        for (size_t i : thin)
            out[i] = STOPPED;
        for (const std::pair<const float, size_t>& r : ranked)
            out[r.second] = STOPPED;
        return out;
    }
    // During startup the finished entries keep the states they came with, as copied into out
    // above.
    if (inStartup)
        return out;
    unsigned int running = 0;
    // Thin entries run even beyond maxRun, but they use up its places: with maxRun 3 and two thin
    // entries, one ranked entry runs; with four thin entries, none does.
    for (size_t i : thin) {
        out[i] = RUN;
        ++running;
    }
    for (const std::pair<const float, size_t>& r : ranked) {
        if (running < params.maxRun) {
            out[r.second] = RUN;
            ++running;
        } else {
            out[r.second] = STOPPED;
        }
    }
    return out;
}

bool ZVSeedingScheduler::scoreChangeMatters(const std::vector<Entry>& entries, size_t changed, const Params& params)
{
    const Entry& t = entries[changed];
    // The margin keeps two close scores from swapping places again and again: with a threshold of
    // 1, f is 2, so a waiting entry must score above 20 to matter against a running one at 10.
    const double f = 1.0 + static_cast<double>(params.seedChangeThreshold);
    const double ts = t.score;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& u = entries[i];
        if (i == changed || !u.initialized)
            continue;
        const double us = u.score;
        if (u.state == RUN && t.state != RUN && ts > us * f)
            return true;
        if ((u.state == CHOKED || u.state == STOPPED) && t.state == RUN && us > ts * f)
            return true;
    }
    return false;
}
