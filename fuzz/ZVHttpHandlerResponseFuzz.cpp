// A server's answer to the one-shot HTTP client, cut anywhere: heads,
// bodies, redirects and the switch to gzip. Whatever it sends, the owner
// hears at most one close and nothing after it, and the bytes handed over
// stay within what arrived (or, for gzip, the inflater's bound). The request
// goes to a refused port of 127.0.0.1; a redirect may name any host, but
// names other than localhost are refused at the lookup (ZVFuzzNoNameLookups.h),
// so no input makes a run ask the system's resolver or dial another host.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>

#include "ZVBufChain.h"
#include "ZVByteRange.h"
#include "ZVFuzzNoNameLookups.h"
#include "ZVFuzzSplit.h"
#include "ZVHttpHandler.h"
#include "ZVHttpHandlerListener.h"
#include "ZVLog.h"
#include "ZVNetCore.h"

namespace {

class Owner : public ZVHttpHandlerListener {
public:
    void onInvalidResponse() override { event(); }
    ZVResult onContent(const ZVByteRange& data, uint32_t* consumed) override
    {
        event();
        *consumed = data.length;
        content += data.length;
        return ZV_OK;
    }
    void onClose(const ZVByteRange&, ZVResult, const std::string&) override
    {
        event();
        ++closes;
    }
    void onInvalidRequest(uint32_t) override { event(); }
    void onRedirectError() override { event(); }
    void onProxyHttpError(uint32_t, ZVResult) override { event(); }
    void onHeader(const std::string&, const std::string&) override { event(); }

    // Nothing reaches the owner once the exchange has closed.
    void event()
    {
        if (closes != 0)
            __builtin_trap();
    }
    unsigned closes = 0;
    uint64_t content = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (ZVLog_logLevels(false, false, false, false), ZVLog_logToStdout(false), true);
    (void)quiet;
    static ZVNetCore* core = ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>());
    const zvfuzz::Split cut = zvfuzz::split(data, size);
    // All on the client's core, and over before anything the real (refused)
    // connection reports could arrive: the client is gone by then.
    core->schedBlock(
        [&] {
            const boost::shared_ptr<Owner> owner = boost::make_shared<Owner>();
            {
                ZVHttpHandler client(*core, owner, 0);
                client.setUseGzip(true);
                if (client.doGet("http://127.0.0.1:9/file") != ZV_OK)
                    return;
                ZVBufChain chain;
                size_t pos = 0;
                bool open = true;
                for (const size_t n : cut.pieces) {
                    chain.put(ZVByteRange(cut.bytes.data() + pos, static_cast<uint32_t>(n)));
                    pos += n;
                    unsigned long hint = 0;
                    if (client.onChannelData(chain, &hint) != ZV_OK) {
                        open = false;
                        break;
                    }
                    if (owner->closes != 0)
                        break;
                }
                if (open && owner->closes == 0)
                    client.onChannelClose(chain, ZV_OK, "closed by the server");
                if (owner->closes > 1)
                    __builtin_trap();
                // Plain bodies hand over at most what arrived; gzip ones at
                // most the inflater's bound.
                if (owner->content > cut.bytes.size() && owner->content > (256u << 20))
                    __builtin_trap();
            }
        },
        true);
    return 0;
}
