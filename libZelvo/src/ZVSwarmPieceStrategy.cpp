#include "ZVSwarmPieceStrategy.h"

#include <map>
#include <set>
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

// Takes one random piece off the candidates (the last one fills its place).
ZVPieceInformation* swarmTakeRandom(SwarmCandidates& c)
{
    const unsigned int i = ZVRand_getRand(static_cast<unsigned int>(c.size()));
    ZVPieceInformation* chosen = c[i];
    c[i] = c.back();
    c.pop_back();
    return chosen;
}

// One request at a time from random pieces with gaps (or, once no gap is
// left, copies of requests outstanding elsewhere); count left.
unsigned int swarmSpread(SwarmCandidates& c, const ZVDownload& d, ZVPieceStrategy::RequestList& out,
                         unsigned int size, unsigned int count)
{
    while (count > 0 && !c.empty()) {
        const unsigned int i = ZVRand_getRand(static_cast<unsigned int>(c.size()));
        boost::shared_ptr<ZVRequest> r = ZVPieceStrategy::nextRequestForPeer(*c[i], d.getRequests(), out, size, false);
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
        ZVLOG_ERROR("ZVSwarmPieceStrategy only works with ZVMetaInfoLayout");
        return;
    }
    const unsigned int size = d.preferredBlockSize();
    unsigned int count = requestBudget(d, out);
    if (count == 0)
        return;
    ZVPieceManager::Pieces& pieces = pm.getPieces();

    // What this peer already works on is finished first.
    std::set<uint32_t> asked;
    for (const boost::shared_ptr<ZVRequest>& r : d.getRequests())
        asked.insert(r->m_piece);
    for (uint32_t p : asked) {
        if (!d.has(p)) {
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
        if (!d.has(p) || it == pieces.end())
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
    std::map<uint32_t, SwarmCandidates> byCount;
    SwarmCandidates stalled;
    for (ZVPieceManager::Pieces::value_type& e : pieces) {
        if (!d.has(e.first))
            continue;
        if (e.second.unrequested())
            byCount[pm.haveCount(e.first)].push_back(&e.second);
        else if (e.second.m_outstanding.empty())
            stalled.push_back(&e.second);
    }
    for (ZVPieceInformation* info : stalled) {
        count = fillFromPiece(*info, out, size, count, false);
        if (count == 0)
            return;
    }
    for (std::map<uint32_t, SwarmCandidates>::value_type& group : byCount) {
        while (!group.second.empty()) {
            ZVPieceInformation* info = swarmTakeRandom(group.second);
            if (info->fullyRequested(out))
                continue;
            count = fillFromPiece(*info, out, size, count, false);
            if (count == 0)
                return;
        }
    }

    // Pieces begun at other peers that still have gaps.
    SwarmCandidates partial;
    for (ZVPieceManager::Pieces::value_type& e : pieces)
        if (d.has(e.first) && !e.second.fullyRequested(out))
            partial.push_back(&e.second);
    count = swarmSpread(partial, d, out, size, count);
    if (count == 0)
        return;

    // Endgame: the last few pieces are asked of every peer that has them.
    if (shouldDoEndgame(pm, d.getDownloader().countUnchoked())) {
        SwarmCandidates all;
        for (ZVPieceManager::Pieces::value_type& e : pieces)
            if (d.has(e.first))
                all.push_back(&e.second);
        swarmSpread(all, d, out, size, count);
    }
}
