#pragma once

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

class ZVNetCore;
class ZVRateLimiter;
class ZVUploadReader;

// The engine's worker: every transfer, connection, rate limiter and upload
// reader lives on its network core (the core thread).
class ZVCoreThread : private boost::noncopyable {
public:
    explicit ZVCoreThread(ZVNetCore& core) : m_netCore(core) {}

    ZVNetCore& getNetCore() { return m_netCore; }
    // Core thread: wakes the rate limiter of the group whose reader has data.
    void uploadDataReady(bool local);

    ZVNetCore& m_netCore;
    boost::shared_ptr<ZVUploadReader> m_localUploadReader;
    boost::shared_ptr<ZVUploadReader> m_remoteUploadReader;
    boost::shared_ptr<ZVRateLimiter> m_localRateLimiter;
    boost::shared_ptr<ZVRateLimiter> m_remoteRateLimiter;
};
