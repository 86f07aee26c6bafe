/*
 * Copies the engine's test report into the shared profile and wakes the runner's waiting thread.
 * All of it happens under the shared mutex, so the runner cannot take or free the profile halfway
 * through the writes.
 */
#include "ZVProfileRunnerTestListener.h"

#include "ZVConnectivity.h"
#include "ZVProfile.h"
#include "ZVProfileRunner.h"

void ZVProfileRunnerTestListener::onDone(uint32_t downRate, uint32_t upRate, int firewalled,
                                         const ZVNetAddr& internalAddress, const ZVNetAddr& externalAddress,
                                         uint16_t, ZVStuntType stuntType, ZVNatType natType, bool portPreserved,
                                         bool hairpin, uint16_t natPort, uint32_t natAddress,
                                         const ZVProfileTestResults& results, const char* proxyAgent)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    // Set even when the profile is gone, since the waiting thread tests this flag and not the
    // profile.
    m_shared->done = true;
    // A profile already handed over (the wait's bound passed) or freed is
    // no longer ours to write.
    if (ZVProfile* p = m_shared->profile) {
        // A rate counts only if its test bit is set. A measured 0 stays 0, while -1 says that no
        // measurement was made.
        p->uploadBandwidth = results.test(ZVProfileTestResults::UPLOAD_RATE) ? static_cast<int32_t>(upRate) : -1;
        p->downloadBandwidth =
            results.test(ZVProfileTestResults::DOWNLOAD_RATE) ? static_cast<int32_t>(downRate) : -1;
        p->firewallCheck = results.test(ZVProfileTestResults::FIREWALL) ? firewalled : -1;
        ZVProfile::setText(p->proxyAgent, proxyAgent != nullptr ? proxyAgent : "test agent");
        p->natType = natType;
        p->portPreserved = portPreserved;
        p->hairpin = hairpin;
        p->natPort = natPort;
        p->natAddress = natAddress;
        p->stuntType = stuntType;
        // Without its test bit an address is reset to a default-constructed one, whatever the
        // engine passed.
        p->externalAddress =
            results.test(ZVProfileTestResults::EXTERNAL_ADDRESS) ? externalAddress : ZVNetAddr();
        p->internalAddress = results.test(ZVProfileTestResults::LOCAL_ADDRESS) ? internalAddress : ZVNetAddr();
    }
    m_shared->cond.notify_all();
}
