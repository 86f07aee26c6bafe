#pragma once

// What the tests' python peer wire clients share, and how their reports are
// read.

#include <sstream>
#include <string>

namespace zvtest {

// Put before a client's own script: dial(port) connects to the engine's
// swarm port (parallel tests churn loopback ports, so a refused dial is tried
// again for 10 s), recv_exact(s, n) reads n bytes or gives None at the end or
// a reset, read_msg(s) one peer wire message as (id, payload), (-1, b'') for
// a keep-alive, or None.
const char* const PEER_WIRE_PY = R"PY(
import socket, struct, time

def dial(port):
    until = time.time() + 10
    while True:
        try:
            return socket.create_connection(('127.0.0.1', port), timeout=20)
        except ConnectionRefusedError:
            if time.time() > until:
                raise
            time.sleep(0.1)

def recv_exact(s, n):
    data = b''
    while len(data) < n:
        try:
            chunk = s.recv(n - len(data))
        except (ConnectionResetError, socket.timeout):
            return None
        if not chunk:
            return None
        data += chunk
    return data

def read_msg(s):
    head = recv_exact(s, 4)
    if head is None:
        return None
    (length,) = struct.unpack('>I', head)
    if length == 0:
        return (-1, b'')
    body = recv_exact(s, length)
    return None if body is None else (body[0], body[1:])
)PY";

// The value of one "name value" line of a client's report.
inline std::string fact(const std::string& out, const std::string& name)
{
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, name.size() + 1, name + " ") == 0)
            return line.substr(name.size() + 1);
    return std::string();
}

}  // namespace zvtest
