#pragma once

// What the tests' python peer wire clients share, and how their reports are
// read.

#include <sstream>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace zvtest {

// Put before a client's own script: dial(port) connects to the engine's
// swarm port (parallel tests churn loopback ports, so a refused dial is tried
// again for 10 s) with reads that time out after twice CLOSE_BOUND, recv_exact(s, n) reads n bytes or gives None at the end or
// a reset, and raises Silent when the socket's time-out passes first,
// read_msg(s) one peer wire message as (id, payload), (-1, b'') for a
// keep-alive, or None. A silent link is no closed one: verdict(s, answer)
// says 'closed' only for an end or a reset within CLOSE_BOUND seconds (the
// environment's ZV_CLOSE_BOUND, default 10), 'open' once a message that
// answer(m) takes arrives, and 'silent' when neither came in time; with
// handshake=True it waits for the handshake's answer instead.
const char* const PEER_WIRE_PY = R"PY(
import os, socket, struct, time

CLOSE_BOUND = float(os.environ.get('ZV_CLOSE_BOUND', '10'))

class Silent(Exception):
    pass

def dial(port):
    until = time.time() + 10
    while True:
        try:
            return socket.create_connection(('127.0.0.1', port), timeout=2 * CLOSE_BOUND)
        except ConnectionRefusedError:
            if time.time() > until:
                raise
            time.sleep(0.1)

def recv_exact(s, n):
    data = b''
    while len(data) < n:
        try:
            chunk = s.recv(n - len(data))
        except ConnectionResetError:
            return None
        except socket.timeout:
            raise Silent()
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

def verdict(s, answer=lambda m: False, handshake=False):
    end = time.time() + CLOSE_BOUND
    saved = s.gettimeout()
    try:
        while True:
            left = end - time.time()
            if left <= 0:
                return 'silent'
            s.settimeout(left)
            if handshake:
                n = recv_exact(s, 1)
                if n is None or recv_exact(s, n[0] + 48) is None:
                    return 'closed'
                return 'open'
            m = read_msg(s)
            if m is None:
                return 'closed'
            if answer(m):
                return 'open'
    except Silent:
        return 'silent'
    finally:
        s.settimeout(saved)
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

// The failures a check reports, caught instead of failing the test that
// runs it: the fixtures' self-tests prove with it that a peer which never
// closes a link fails the checks.
template <class Check>
std::string failuresOf(Check check)
{
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        check();
    }
    std::string text;
    for (int i = 0; i < results.size(); ++i)
        text += results.GetTestPartResult(i).message() + std::string("\n");
    return text;
}

}  // namespace zvtest
