#pragma once

// Process-wide: after a failed reachability check every later peer
// connection attempt also tries port 443 before the peer's own port.
void ZVPeerConnAttempt_setTryLowPorts(bool on);
bool ZVPeerConnAttempt_getTryLowPorts();
