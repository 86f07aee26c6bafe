// HTTP announce bodies come from the tracker or anything posing as it: any
// bytes must give a reply or nothing, and a reply must keep its promises.
#include <cstddef>
#include <cstdint>

#include "ZVByteRange.h"
#include "ZVLog.h"
#include "ZVTrackerResponse.h"
#include "ZVTrackerResponseCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every ragged reply warns; at fuzzing speed that is all the target would do.
    static const bool quiet = (ZVLog_logLevels(true, false, false, false), true);
    (void)quiet;
    const boost::shared_ptr<ZVTrackerResponse> r = ZVTrackerResponse::createFromTcp(
        ZVByteRange(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size)));
    if (r) {
        zvCheckTrackerResponse(*r);
        if (r->seq != 0)
            abort();
    }
    return 0;
}
