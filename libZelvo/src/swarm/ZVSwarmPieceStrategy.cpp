#include "ZVSwarmPieceStrategy.h"

#include <algorithm>
#include <map>
#include <vector>

#include "ZVDownload.h"
#include "ZVDownloader.h"
#include "ZVFileLayout.h"
#include "ZVLog.h"
#include "ZVMetaInfoLayout.h"
#include "ZVPieceInformation.h"
#include "ZVPieceManager.h"
#include "ZVRand.h"

namespace {

typedef std::vector<ZVPieceInformation*> SwarmCandidates;

bool swarmHas(const boost::dynamic_bitset<>& have, std::size_t piece)
{
    return piece < have.size() && have[piece];
}

// Takes one random entry off the candidates (the last one fills its place).
template <typename T>
T swarmTakeRandom(std::vector<T>& c)
{
    const unsigned int i = ZVRand_getRand(static_cast<unsigned int>(c.size()));
    T chosen = c[i];
    c[i] = c.back();
    c.pop_back();
    return chosen;
}

// One request at a time from random pieces with gaps (or, once no gap is
// left, copies of requests outstanding elsewhere); count left.
unsigned int swarmSpread(SwarmCandidates& c, const ZVPieceStrategy::RequestList& own,
                         ZVPieceStrategy::RequestList& out, unsigned int size, unsigned int count)
{
    while (count > 0 && !c.empty()) {
        const unsigned int i = ZVRand_getRand(static_cast<unsigned int>(c.size()));
        boost::shared_ptr<ZVRequest> r = ZVPieceStrategy::nextRequestForPeer(*c[i], own, out, size, false);
        if (!r) {
            c[i] = c.back();
            c.pop_back();
            continue;
        }
        out.push_back(r);
        --count;
    }
    return count;
}

}  // namespace

bool ZVSwarmPieceStrategy::shouldDoEndgame(const ZVPieceManager& pm, unsigned int peers)
{
    const uint64_t m = pm.getPieces().size();
    if (m > 7)
        return false;
    if (m <= 2)
        return true;
    const uint32_t high = pm.getLayout().highIndex();
    if (20 * m > static_cast<uint64_t>(high) + 1)
        return false;
    return m <= peers;
}

void ZVSwarmPieceStrategy::generateRequests(ZVPieceManager& pm, ZVDownload& d, RequestList& out, bool)
{
    if (dynamic_cast<ZVMetaInfoLayout*>(&pm.getLayout()) == nullptr) {
        ZVLOG_OBJ_ERROR(this, "ZVSwarmPieceStrategy only works with ZVMetaInfoLayout");
        return;
    }
    const unsigned int count = requestBudget(d, out);
    if (count == 0)
        return;
    pick(pm, d.getHave(), d.getRequests(), d.getDownloader().countUnchoked(), d.preferredBlockSize(), count, out);
}

void ZVSwarmPieceStrategy::pick(ZVPieceManager& pm, const boost::dynamic_bitset<>& have, const RequestList& own,
                                unsigned int unchoked, unsigned int size, unsigned int count, RequestList& out)
{
    if (count == 0)
        return;
    ZVPieceManager::Pieces& pieces = pm.getPieces();

    // A piece nobody is fetching begins only with room for it among the
    // pieces in flight across transfers; once refused, this round begins no
    // other (the manager tells the transfer when there is room). A peer left
    // with nothing to ask among the pieces being fetched may still begin one
    // piece past the bound (overBound, below).
    const unsigned int wanted = count;
    std::vector<uint32_t> beginning;
    unsigned long long beginningBytes = 0;
    bool refused = false;
    bool overBound = false;
    auto mayFetch = [&](const ZVPieceInformation& info) {
        if (pm.isFetching(info.m_piece) ||
            std::find(beginning.begin(), beginning.end(), info.m_piece) != beginning.end())
            return true;
        if (refused)
            return false;
        const unsigned long long len = info.m_length == 0xFFFFFFFFu ? 0 : info.m_length;
        if (overBound ? !beginning.empty() : !pm.mayBeginPieces(beginningBytes + len)) {
            refused = true;
            return false;
        }
        beginning.push_back(info.m_piece);
        beginningBytes += len;
        return true;
    };

    // What this peer already works on is finished first, in piece order. Its
    // pipeline holds many requests of a few pieces, and this runs for every
    // batch of requests: a sorted vector, not a tree node per request.
    std::vector<uint32_t> asked;
    asked.reserve(own.size());
    for (const boost::shared_ptr<ZVRequest>& r : own)
        if (asked.empty() || asked.back() != r->m_piece)
            asked.push_back(r->m_piece);
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    for (uint32_t p : asked) {
        if (!swarmHas(have, p)) {
            ZVLOG_DEBUG("Why do we have an outstanding request for a piece our peer doesn't have?");
            continue;
        }
        ZVPieceManager::Pieces::iterator it = pieces.find(p);
        if (it == pieces.end())
            continue;
        count = fillFromPiece(it->second, out, size, count, false);
        if (count == 0)
            return;
    }

    // The window ahead of a player.
    const uint32_t high = pm.getLayout().highIndex();
    const uint64_t start = pm.getSequentialStartPiece();
    const uint64_t windowEnd = std::min<uint64_t>(static_cast<uint64_t>(high) + 1, start + pm.getWindow());
    for (uint64_t i = start; i < windowEnd; ++i) {
        const uint32_t p = static_cast<uint32_t>(i);
        ZVPieceManager::Pieces::iterator it = pieces.find(p);
        if (!swarmHas(have, p) || it == pieces.end())
            continue;
        count = fillFromPiece(it->second, out, size, count, false);
        if (count == 0)
            return;
    }

    // Rarest first among the pieces nobody has asked for yet. Pieces begun
    // and then left with nothing asked for (the requests arrived while the
    // download held back for the disk, or went with a peer that left) are
    // finished before any new one starts: each holds a piece buffer, and
    // left to the gap stage below they would wait for the end of the
    // transfer, so memory grew with the transfer's size.
    // The manager keeps the pieces asked for nothing and those begun apart:
    // a round visits them alone, in piece order as a walk of every piece
    // would (the random picks below index into that order), where the walk
    // made each round cost the transfer's piece count, and a download the
    // square of it. Pieces whose every byte has arrived have nothing to ask.
    const boost::dynamic_bitset<>& unrequested = pm.getUnrequested();
    // Fills from pieces that begin anew; returns the count left.
    const auto beginNew = [&]() {
        std::map<uint32_t, std::vector<uint32_t> > byCount;
        for (std::size_t i = unrequested.find_first(); i != boost::dynamic_bitset<>::npos;
             i = unrequested.find_next(i))
            if (swarmHas(have, i))
                byCount[pm.haveCount(static_cast<uint32_t>(i))].push_back(static_cast<uint32_t>(i));
        SwarmCandidates stalled;
        for (uint32_t p : pm.getBegun()) {
            if (!swarmHas(have, p))
                continue;
            ZVPieceInformation* info = pm.findPiece(p);
            if (info != nullptr && info->outstanding().empty())
                stalled.push_back(info);
        }
        for (ZVPieceInformation* info : stalled) {
            if (!mayFetch(*info))
                break;
            count = fillFromPiece(*info, out, size, count, false);
            if (count == 0)
                return count;
        }
        for (std::map<uint32_t, std::vector<uint32_t> >::value_type& group : byCount) {
            while (!group.second.empty()) {
                ZVPieceInformation* info = pm.findPiece(swarmTakeRandom(group.second));
                if (info == nullptr || info->fullyRequested(out))
                    continue;
                if (!mayFetch(*info))
                    break;
                count = fillFromPiece(*info, out, size, count, false);
                if (count == 0)
                    return count;
            }
        }
        return count;
    };
    if (beginNew() == 0)
        return;

    // Pieces begun at other peers that still have gaps (and, in piece
    // order among them, any piece asked for nothing that the stage above
    // could not fill).
    std::vector<uint32_t> open;
    for (uint32_t p : pm.getBegun())
        if (swarmHas(have, p))
            open.push_back(p);
    for (std::size_t i = unrequested.find_first(); i != boost::dynamic_bitset<>::npos; i = unrequested.find_next(i))
        if (swarmHas(have, i))
            open.push_back(static_cast<uint32_t>(i));
    std::sort(open.begin(), open.end());
    if (refused) {
        // Held back by the bound: only the gaps of the pieces being fetched,
        // never copies of what other peers were asked for, which are for a
        // transfer's last pieces and here would fetch blocks twice while the
        // pieces left only wait for room.
        for (uint32_t p : open) {
            ZVPieceInformation* info = pm.findPiece(p);
            if (info == nullptr || !pm.isFetching(p) || info->fullyRequested(out))
                continue;
            count = fillFromPiece(*info, out, size, count, false);
            if (count == 0)
                return;
        }
        // Given nothing: this peer holds only pieces nobody is fetching. With
        // pieces of several MiB the bound is a handful of pieces, and a swarm
        // of peers that each hold a part of their own would mostly idle; so
        // such a peer begins one piece past the bound, as long as its
        // transfer is fetching already. Transfers that have not begun still
        // wait their turn, which is what the bound is for.
        if (count == wanted && pm.getFetchingBytes() > 0) {
            refused = false;
            overBound = true;
            if (beginNew() == 0)
                return;
        }
    } else {
        SwarmCandidates partial;
        for (uint32_t p : open) {
            ZVPieceInformation* info = pm.findPiece(p);
            if (info != nullptr && !info->fullyRequested(out) && mayFetch(*info))
                partial.push_back(info);
        }
        count = swarmSpread(partial, own, out, size, count);
        if (count == 0)
            return;
    }

    // Endgame: the last few pieces are asked of every peer that has them.
    if (shouldDoEndgame(pm, unchoked)) {
        SwarmCandidates all;
        for (ZVPieceManager::Pieces::value_type& e : pieces)
            if (swarmHas(have, e.first) && mayFetch(e.second))
                all.push_back(&e.second);
        swarmSpread(all, own, out, size, count);
    }
}
