// A proxy's answer to our CONNECT, cut anywhere: the tunnel stands (the
// owner hears onConnect, then every later byte as data) or it fails (one
// close), never both, at most once each, and nothing reaches the owner after
// the close. The proxy address is 127.0.0.1; the answer is fed in place of
// what the socket would read.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include "ZVBufChain.h"
#include "ZVChannelListener.h"
#include "ZVFuzzSplit.h"
#include "ZVHttpsProxyChan.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVProxyChanListener.h"
#include "ZVProxySettings.h"

namespace {

// Stands at the receiving end of the tunnel and turns the order of callbacks into counters:
// connects/closes go 0/0, 1/0, 1/1 when the tunnel stands and later closes, or 0/0, 0/1 when it
// fails. Any other step traps inside the callback that made it.
class Owner : public ZVChannelListener {
public:
    void onConnect() override
    {
        if (connects != 0 || closes != 0)
            __builtin_trap();
        ++connects;
    }
    ZVResult onData(ZVBufChain& chain, unsigned long*) override
    {
        if (connects == 0 || closes != 0)
            __builtin_trap();
        data += chain.size();
        // Emptying the chain keeps the count right: bytes left here would be added to data again
        // on the next call.
        chain.consume(static_cast<uint32_t>(chain.size()));
        return ZV_OK;
    }
    void onClose(ZVBufChain&, ZVResult, const std::string&) override
    {
        if (closes != 0)
            __builtin_trap();
        ++closes;
    }
    ZVSocketStatus onBytesSent(uint32_t, uint32_t) override { return ZV_SOCKET_CONTINUE; }
    unsigned connects = 0, closes = 0;
    uint64_t data = 0;
};

class ProxyOwner : public ZVProxyChanListener {
public:
    void onProxyAgentDiscovered(const std::string&) override {}
    void onHttpError(uint32_t, ZVResult) override
    {
        if (++errors > 1)
            __builtin_trap();
    }
    unsigned errors = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The comma expression makes both log calls run once per process, on the first input.
    static const bool quiet = (ZVLog_logLevels(false, false, false, false), ZVLog_logToStdout(false), true);
    (void)quiet;
    static ZVNetCore* core = ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>());
    const zvfuzz::Split cut = zvfuzz::split(data, size);
    core->schedBlock(
        [&] {
            const boost::shared_ptr<Owner> owner = boost::make_shared<Owner>();
            const boost::shared_ptr<ProxyOwner> proxyOwner = boost::make_shared<ProxyOwner>();
            {
                // The inner scope destroys the channel while owner and proxyOwner still live, so
                // callbacks made during its destruction are checked too.
                ZVHttpsProxyChan chan(*core, ZVProxySettings("127.0.0.1", 9, "", ""), false, proxyOwner);
                chan.resolveConnect("dest.invalid:80", boost::posix_time::seconds(10), owner);
                if (owner->closes != 0)
                    return;
                chan.onSockConnect();
                ZVBufChain chain;
                size_t pos = 0;
                // One chain serves all pieces, so bytes the channel leaves unread stay ahead of
                // the next piece. With pieces 5 and 7, the puts cover bytes 0-4 and 5-11.
                for (const size_t n : cut.pieces) {
                    chain.put(ZVByteRange(cut.bytes.data() + pos, static_cast<uint32_t>(n)));
                    pos += n;
                    if (chan.onSockData(chain) != ZV_SOCKET_CONTINUE || owner->closes != 0)
                        break;
                }
                // closes is not consulted: a tunnel that stood and then closed must still report
                // itself tunnelled.
                if (chan.isTunnelled() != (owner->connects == 1))
                    __builtin_trap();
                if (owner->data > cut.bytes.size())
                    __builtin_trap();
            }
        },
        true);
    return 0;
}
