// Datagrams arriving at a UDP announce connection before its request went
// out: whatever a spoofing sender puts in them, each gives at most one
// outcome, and none is taken as the answer, since no request carries the
// sequence number 0 that an unsent connection holds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>

#include "ZVFuzzSplit.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVTorrentHash.h"
#include "ZVTrackerConnListener.h"
#include "ZVUdpTrackerConn.h"

namespace {

class Outcomes : public ZVTrackerConnListener {
public:
    void onResponse(const boost::shared_ptr<ZVTrackerResponse>&, const boost::posix_time::time_duration&) override
    {
        ++responses;
    }
    void onError() override { ++errors; }
    void onConnectFailure() override { ++others; }
    void onIpDiscovered(unsigned int) override { ++others; }
    void onClose() override { ++others; }
    void onProxyHttpError(unsigned int, ZVResult) override { ++others; }
    unsigned responses = 0, errors = 0, others = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (ZVLog_logLevels(false, false, false, false), ZVLog_logToStdout(false), true);
    (void)quiet;
    static ZVNetCore* core = ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>());
    const boost::shared_ptr<Outcomes> outcomes = boost::make_shared<Outcomes>();
    const unsigned char hashBytes[ZVTorrentHash::SIZE] = {1};
    ZVUdpTrackerConn conn(*core, "http://127.0.0.1/announce", 6969, ZVTorrentHash(hashBytes),
                          std::vector<char>(20, 'p'), outcomes);
    const zvfuzz::Split cut = zvfuzz::split(data, size);
    size_t pos = 0;
    for (const size_t n : cut.pieces) {
        const unsigned before = outcomes->responses + outcomes->errors + outcomes->others;
        conn.parse(cut.bytes.data() + pos, static_cast<unsigned>(n));
        pos += n;
        if (outcomes->responses + outcomes->errors + outcomes->others > before + 1)
            __builtin_trap();
    }
    if (outcomes->responses != 0 || outcomes->others != 0)
        __builtin_trap();
    return 0;
}
