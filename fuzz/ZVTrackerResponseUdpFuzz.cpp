// Reply datagrams come from anyone who can reach the announce socket: any
// bytes must give a reply or nothing, and a reply must keep its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ZVTrackerResponse.h"
#include "ZVTrackerResponseCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The socket never hands over more than its receive buffer.
    if (size > 1600)
        return 0;
    const boost::shared_ptr<ZVTrackerResponse> r =
        ZVTrackerResponse::createFromUdp(reinterpret_cast<const char*>(data), static_cast<unsigned>(size));
    if (r) {
        zvCheckTrackerResponse(*r);
        if (r->success && r->totalPeers != static_cast<int32_t>(static_cast<uint32_t>(r->seeds) +
                                                                static_cast<uint32_t>(r->leeches)))
            abort();
    }
    return 0;
}
