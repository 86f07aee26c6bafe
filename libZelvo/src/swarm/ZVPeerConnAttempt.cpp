/*
 * Steps one outgoing connection attempt through a fixed list of port, proxy and transport choices.
 * ZVPeerConnAttempt_reset has to come first, because it stores the peer's port and announced kind
 * that later steps read. ZVPeerConnAttempt_increment then either swaps the protocol string on the
 * same step or moves to the next one, and false means the list is used up. The low-port switch is
 * shared by all attempts in the process.
 */
#include "ZVPeerConnAttempt.h"

#include <atomic>
#include <cstring>

#include "ZVLog.h"

namespace {

// Read again at each step, so flipping it can change the list under an attempt already in
// progress.
std::atomic<bool> g_tryLowPorts(false);

// Indexed by protocolChoice: 0 is our own protocol, 1 is BitTorrent.
const char* const ATTEMPT_PROTOCOL_STRINGS[2] = {"Zelvo protocol", "BitTorrent protocol"};

// In these tables port 0 stands for the peer's own port; other numbers are dialled as written.
const ZVPeerConnAttemptStep NORMAL_ATTEMPT_PORTS[] = {{0, false, PROTOCOL_TYPE_TCP}};
const ZVPeerConnAttemptStep MAYBE_PROXIED_ATTEMPT_PORTS[] = {{443, false, PROTOCOL_TYPE_TCP},
                                                             {0, false, PROTOCOL_TYPE_TCP}};
const ZVPeerConnAttemptStep PROXIED_ATTEMPT_PORTS[] = {{0, true, PROTOCOL_TYPE_TCP},
                                                       {0, false, PROTOCOL_TYPE_TCP},
                                                       {563, true, PROTOCOL_TYPE_TCP},
                                                       {443, true, PROTOCOL_TYPE_TCP}};
const ZVPeerConnAttemptStep PSEUDO_TCP_NORMAL_ATTEMPT_PORTS[] = {{0, false, PROTOCOL_TYPE_PSEUDOTCP}};

// Taking the array by reference lets the length follow the table when a step is added or removed.
template <std::size_t N>
std::size_t attemptLadderLength(const ZVPeerConnAttemptStep (&)[N])
{
    return N;
}

// The list is chosen afresh on each call while step is a plain index, so a changed proxied value
// continues at the same index of another list. A pseudo-TCP peer gets its own list even when
// proxied is set.
bool attemptSetPort(ZVPeerConnAttempt* a, bool proxied)
{
    const ZVPeerConnAttemptStep* ladder = NORMAL_ATTEMPT_PORTS;
    std::size_t length = attemptLadderLength(NORMAL_ATTEMPT_PORTS);
    if (a->announcedKind == PROTOCOL_TYPE_PSEUDOTCP) {
        ladder = PSEUDO_TCP_NORMAL_ATTEMPT_PORTS;
        length = attemptLadderLength(PSEUDO_TCP_NORMAL_ATTEMPT_PORTS);
    } else if (proxied) {
        ladder = PROXIED_ATTEMPT_PORTS;
        length = attemptLadderLength(PROXIED_ATTEMPT_PORTS);
    } else if (g_tryLowPorts && a->isZelvo) {
        // Only our own peers listen on 443 as well; another client there
        // would cost a dead dial per step.
        ladder = MAYBE_PROXIED_ATTEMPT_PORTS;
        length = attemptLadderLength(MAYBE_PROXIED_ATTEMPT_PORTS);
    }
    // Past the end the address and transport keep the values of the last step.
    if (a->step >= length)
        return false;
    const ZVPeerConnAttemptStep& s = ladder[a->step];
    a->address.port = s.port != 0 ? s.port : a->peerPort;
    a->viaProxy = s.viaProxy;
    a->transport = s.transport;
    return true;
}

}  // namespace

bool ZVPeerConnAttempt_reset(ZVPeerConnAttempt* attempt, const ZVNetAddr& peer, ZVProtocolType kind, bool isZelvo,
                             bool proxied)
{
    attempt->step = 0;
    attempt->isZelvo = isZelvo;
    attempt->protocolChoice = isZelvo ? 0 : 1;
    attempt->address = peer;
    // Kept apart because address.port is overwritten with a fixed port such as 443 on some steps.
    attempt->peerPort = peer.port;
    attempt->announcedKind = kind;
    attempt->viaProxy = false;
    attempt->transport = PROTOCOL_TYPE_TCP;
    // Each list has at least one entry, so step 0 succeeds.
    return attemptSetPort(attempt, proxied);
}

bool ZVPeerConnAttempt_increment(ZVPeerConnAttempt* attempt, bool proxied, bool retryOtherProtocol)
{
    // The swap keeps the address and step, so the same endpoint is dialled again with the
    // BitTorrent string. It happens at most once per step, since protocolChoice is then 1.
    if (retryOtherProtocol && attempt->protocolChoice == 0) {
        attempt->protocolChoice = 1;
        return true;
    }
    ++attempt->step;
    // Each step starts with the candidate's own protocol: a plain BitTorrent
    // peer is never offered ours again.
    attempt->protocolChoice = attempt->isZelvo ? 0 : 1;
    return attemptSetPort(attempt, proxied);
}

// Accepts a prefix of either string, from 4 characters up to its full length: "BitT" selects 1,
// while "Bit" is too short. The text needs no terminator, as the comparison stops at length.
// Without a match the current choice stays.
bool ZVPeerConnAttempt_matchProtocol(ZVPeerConnAttempt* attempt, const char* text, unsigned int length)
{
    if (length < 4)
        return false;
    for (uint32_t i = 0; i < 2; ++i) {
        const char* p = ATTEMPT_PROTOCOL_STRINGS[i];
        if (length <= std::strlen(p) && std::strncmp(text, p, length) == 0) {
            attempt->protocolChoice = i;
            return true;
        }
    }
    return false;
}

const char* ZVPeerConnAttempt_getProtocolStr(const ZVPeerConnAttempt* attempt)
{
    return ATTEMPT_PROTOCOL_STRINGS[attempt->protocolChoice > 1 ? 1 : attempt->protocolChoice];
}

std::string ZVPeerConnAttempt_candidateKey(const ZVPeerConnAttempt* attempt)
{
    // Uses the peer's own port instead of the dialled one, so the key stays the same across steps:
    // a peer on 6881 that is being tried on 443 is still keyed with 6881.
    ZVNetAddr key = attempt->address;
    key.port = attempt->peerPort;
    return key.to_string();
}

void ZVPeerConnAttempt_setTryLowPorts(bool on)
{
    ZVLOG_DEBUG("setting maybeProxied to %d", on ? 1 : 0);
    g_tryLowPorts = on;
}

bool ZVPeerConnAttempt_getTryLowPorts()
{
    return g_tryLowPorts;
}
