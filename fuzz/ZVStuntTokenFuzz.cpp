// What a connection back to the STUNT test sends, cut anywhere, read by the
// test's token reader on the engine's own socket over a fake transport: what
// the socket keeps unread stays under one token's worth however much comes,
// nothing is written back, and once the test is gone nothing of the
// connection is left. The test never runs its cases here (that takes real
// sockets): the connection is handed over as its listening hole would.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "ZVDnsResolver.h"
#include "ZVFuzzFakeSock.h"
#include "ZVFuzzSplit.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVStuntTest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (ZVLog_logLevels(false, false, false, false), ZVLog_logToStdout(false), true);
    (void)quiet;
    static ZVNetCore* core = ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>());
    static ZVDnsResolver* resolver = new ZVDnsResolver();
    static const size_t tokenSize = std::string(ZV_STUNT_TOKEN).size();
    const zvfuzz::Split cut = zvfuzz::split(data, size);
    const boost::shared_ptr<zvfuzz::Wire> wire = boost::make_shared<zvfuzz::Wire>();
    boost::weak_ptr<zvfuzz::FakeSock> weak;
    // One step: the test's own scheduled run (which would open real sockets)
    // goes with it at the end of the step.
    core->schedBlock(
        [&] {
            ZVStuntTest* test =
                new ZVStuntTest(*core, "127.0.0.1:9", "", boost::shared_ptr<ZVStuntTestListener>(), *resolver);
            {
                const boost::shared_ptr<zvfuzz::FakeSock> sock = boost::make_shared<zvfuzz::FakeSock>(*core, wire, 12456);
                weak = sock;
                test->onConn(sock);
                sock->start();
                size_t pos = 0;
                for (const size_t n : cut.pieces) {
                    if (!sock->feed(cut.bytes.data() + pos, n))
                        break;
                    pos += n;
                    if (sock->readChain.size() >= tokenSize)
                        __builtin_trap();  // unread bytes pile up in the socket
                }
            }
            delete test;
        },
        false);
    // The test released the connection to the core, which frees it on its
    // next turn.
    core->schedBlock([] {}, false);
    if (!wire->out.empty() || !weak.expired())
        __builtin_trap();
    return 0;
}
