#pragma once

// Boost.Asio opens, dials and accepts sockets without close-on-exec, so
// every program this process starts (a browser, a thumbnailer, an
// installer) would inherit the engine's listening and connected sockets and
// keep their ports after the engine ends. Each place that makes a socket
// marks it at once, on the thread that made it.
//
// Marks `fd` close-on-exec; false when it is no open descriptor (a socket
// whose open or accept failed passes -1, and nothing happens).
bool ZVSetCloseOnExec(int fd);
