#pragma once

// One GET for a thread that may wait (a desktop window's worker), made on
// the main thread from the facade's settings as they are then. Running it
// needs nothing of the facade: the exchange runs on a network core of its
// own, started and stopped by run(), so a facade that goes meanwhile (the
// application quits) leaves the run unharmed, and cancel() ends it at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

#include "ZVResult.h"

class ZVNetAddr;
class ZVProxySettings;
class ZVTSQueue;

class ZVCiWorkerGet : private boost::noncopyable {
public:
    typedef boost::function<bool(const ZVNetAddr&)> AddressCheck;
    // The run's answer from the exchange's outcome and body (the body is
    // empty unless the outcome is ZV_OK).
    typedef std::function<ZVResult(ZVResult outcome, const std::string& body)> Classify;

    // proxy is copied (null: none); maxBody 0 keeps the request's default.
    ZVCiWorkerGet(const std::string& url, uint32_t timeoutMs, const ZVProxySettings* proxy, uint32_t maxBody,
                  const AddressCheck& check, Classify classify = Classify());
    // A GET that answers result at once without fetching (a stopped facade,
    // a refused URL).
    explicit ZVCiWorkerGet(ZVResult result);
    ~ZVCiWorkerGet();

    // Once, on the thread that waits: ZV_OK with the body, ZV_ERR_TIMEOUT
    // when the time-out passed, ZV_CANCELED when cancelled, else the
    // exchange's failure; the classifier's answer when one was given.
    ZVResult run(std::string& body);
    // Any thread, any time (before, during or after run).
    void cancel();

private:
    ZVResult fetch(std::string& body);

    const bool m_fixed;
    const ZVResult m_fixedResult;
    const std::string m_url;
    const uint32_t m_timeoutMs;
    std::unique_ptr<ZVProxySettings> m_proxy;
    const uint32_t m_maxBody;
    const AddressCheck m_check;
    const Classify m_classify;
    std::atomic<bool> m_cancelled;
    // The exchange's outcome lands here; cancel adds a record that wakes
    // the waiting run.
    std::unique_ptr<ZVTSQueue> m_outcome;
};
