// What a local client sends to the HTTP server, cut anywhere, through a real
// server connection: the answers on the wire are whole and back to back, in
// the order of the requests, one per request the handlers were given and at
// most one each; nothing follows an answer that closes the connection; the
// handlers get one request at a time and none after the close; once the
// server is gone nothing of the connection is left.
//
// The socket is the engine's own over a fake transport (ZVFuzzFakeSock.h):
// no descriptor is made per input.
//
// Routes: /k answers keeping the connection when the client keeps it (as the
// REST calls do), /s does the same with a body handed over whole (as the
// status page's answers are), /h keeps as /k and is answered by id after the input has gone (a
// second answer for its id must be dropped), /n is served by no handler
// (404), anything else answers and closes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "ZVBuf.h"
#include "ZVFuzzFakeSock.h"
#include "ZVFuzzSplit.h"
#include "ZVHttpReq.h"
#include "ZVHttpServer.h"
#include "ZVHttpServerListener.h"
#include "ZVLog.h"
#include "ZVNetCore.h"

namespace {

constexpr unsigned short PORT = 8090;

using zvfuzz::FakeSock;
using zvfuzz::Wire;

struct Seen {
    std::vector<unsigned long long> ids;  // handed to the handler, in order
    boost::shared_ptr<ZVHttpReq> held;
    bool open = true;  // the handler has a request not yet answered
    bool closed = false;
};

void answer(ZVHttpReq& req, bool keep, bool handedOver)
{
    const std::string body = "id=" + std::to_string(req.id);
    req.keepAfterAnswer = keep;
    if (handedOver)
        req.respond(200, "text/plain", boost::make_shared<ZVBuf>(body.data(), body.size()));
    else
        req.respond(200, "text/plain", std::vector<char>(body.begin(), body.end()));
}

// Reads the wire back; traps on anything but whole answers in order.
void check(const std::string& out, const Seen& seen)
{
    size_t pos = 0;
    size_t next = 0;  // index into seen.ids of the next id an answer may carry
    while (pos < out.size()) {
        const size_t end = out.find("\r\n\r\n", pos);
        if (end == std::string::npos || out.compare(pos, 7, "HTTP/1.") != 0)
            __builtin_trap();
        const std::string head = out.substr(pos, end + 4 - pos);
        size_t length = 0;
        const size_t cl = head.find("Content-Length: ");
        if (cl != std::string::npos)
            length = std::stoul(head.substr(cl + 16));
        if (end + 4 + length > out.size())
            __builtin_trap();
        const std::string body = out.substr(end + 4, length);
        pos = end + 4 + length;
        if (body.compare(0, 3, "id=") == 0) {
            const unsigned long long id = std::stoull(body.substr(3));
            while (next < seen.ids.size() && seen.ids[next] != id)
                ++next;
            if (next == seen.ids.size())
                __builtin_trap();  // an id out of order, twice, or never given
            ++next;
        }
        if (head.find("Connection: close\r\n") != std::string::npos && pos != out.size())
            __builtin_trap();  // bytes after the answer that closes
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (ZVLog_logLevels(false, false, false, false), ZVLog_logToStdout(false), true);
    (void)quiet;
    static ZVNetCore* core = ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>());
    const zvfuzz::Split cut = zvfuzz::split(data, size);
    const boost::shared_ptr<Wire> wire = boost::make_shared<Wire>();
    Seen seen;
    seen.open = false;
    ZVHttpServer* server = nullptr;
    boost::weak_ptr<FakeSock> weak;

    // Runs what the transport has completed; false once the connection has
    // left the server (it is let go when this step returns).
    auto pump = [&]() {
        for (;;) {
            const boost::shared_ptr<FakeSock> sock = weak.lock();
            if (!sock || server->connectionCount() == 0)
                return false;
            if (!sock->complete())
                return true;
        }
    };
    auto note = [&]() {
        if (server->connectionCount() == 0)
            seen.closed = true;
    };

    core->schedBlock(
        [&] {
            boost::shared_ptr<ZVHttpServerListener> none;
            server = new ZVHttpServer(*core, none, nullptr);
            server->setRetryTest([](const ZVHttpReq&) { return false; });
            server->addHandler([&](boost::shared_ptr<ZVHttpReq>& req) {
                if (seen.closed || seen.open)
                    __builtin_trap();  // after the close, or beside an unanswered one
                if (!seen.ids.empty() && req->id <= seen.ids.back())
                    __builtin_trap();
                if (req->url.compare(0, 2, "/n") == 0)
                    return false;
                seen.ids.push_back(req->id);
                if (req->url.compare(0, 2, "/h") == 0) {
                    req->keepAfterAnswer = true;
                    seen.held = req;
                    seen.open = true;
                    return true;
                }
                const bool stream = req->url.compare(0, 2, "/s") == 0;
                answer(*req, stream || req->url.compare(0, 2, "/k") == 0, stream);
                return true;
            });
            const boost::shared_ptr<FakeSock> sock = boost::make_shared<FakeSock>(*core, wire, PORT);
            weak = sock;
            server->takeSocket(sock);
            sock->start();
        },
        false);

    // Each piece in a step of its own, behind what the previous one posted
    // (a kept connection parses what waited from a posted step).
    size_t pos = 0;
    for (const size_t n : cut.pieces) {
        bool more = true;
        core->schedBlock(
            [&] {
                const boost::shared_ptr<FakeSock> sock = weak.lock();
                if (!sock || server->connectionCount() == 0) {
                    more = false;
                    return;
                }
                if (!sock->feed(cut.bytes.data() + pos, n) || !pump())
                    more = false;
                note();
            },
            false);
        pos += n;
        if (!more)
            break;
    }

    // The held request is answered late, then what waited behind it runs.
    for (int round = 0; round < 4; ++round) {
        core->schedBlock(
            [&] {
                if (seen.held && round == 0) {
                    const boost::shared_ptr<ZVHttpReq> held = seen.held;
                    seen.held.reset();
                    seen.open = false;
                    const std::string body = "id=" + std::to_string(held->id);
                    const std::vector<char> bytes(body.begin(), body.end());
                    server->sendHttpResponse(held->id, 200, "text/plain", bytes);
                    server->sendHttpResponse(held->id, 200, "text/plain", bytes);
                }
                pump();
                note();
            },
            false);
    }

    core->schedBlock(
        [&] {
            check(wire->out, seen);
            delete server;
            server = nullptr;
        },
        false);
    // The connection went with the server; its socket, released to the
    // core, goes on the core's next turn.
    core->schedBlock([] {}, false);
    if (!weak.expired())
        __builtin_trap();
    return 0;
}
