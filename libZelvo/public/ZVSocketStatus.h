#pragma once

// What a socket does after telling its listener that data arrived or was sent.
enum ZVSocketStatus {
    // Go on: read on after onData, write on after onBytesSent.
    ZV_SOCKET_CONTINUE = 0,
    // Issue no further I/O from this completion. A listener that destroyed
    // the socket inside the callback must return this.
    ZV_SOCKET_STOP = 1
};
