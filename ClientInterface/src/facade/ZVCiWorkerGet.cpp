/*
 * Fetches one URL while the calling thread blocks, on a network core built for that fetch alone.
 * run() gives a preset result at once or calls fetch(), which sends the request and waits on the
 * m_outcome queue until a result record, a cancel or the deadline ends the wait. The classifier,
 * when there is one, turns the outcome and body into the final answer.
 */
#include "ZVCiWorkerGet.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"
#include "ZVCoreMsg.h"
#include "ZVHttpRequest.h"
#include "ZVHttpRequestTriggers.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVProxySettings.h"
#include "ZVScheduler.h"
#include "ZVTSQueue.h"

namespace {

void workerGetDestroyPayload(void* payload) { ZVCoreMsg_destroy(static_cast<ZVCoreMsg*>(payload)); }

} // namespace

ZVCiWorkerGet::ZVCiWorkerGet(const std::string& url, uint32_t timeoutMs, const ZVProxySettings* proxy,
                             uint32_t maxBody, const AddressCheck& check, Classify classify)
    : m_fixed(false),
      m_fixedResult(ZV_OK),
      m_url(url),
      m_timeoutMs(timeoutMs),
      m_proxy(proxy != nullptr ? new ZVProxySettings(*proxy) : nullptr),
      m_maxBody(maxBody),
      m_check(check),
      m_classify(std::move(classify)),
      m_cancelled(false),
      m_outcome(new ZVTSQueue(&workerGetDestroyPayload))
{
}

ZVCiWorkerGet::ZVCiWorkerGet(ZVResult result)
    : m_fixed(true),
      m_fixedResult(result),
      m_timeoutMs(0),
      m_maxBody(0),
      m_cancelled(false),
      m_outcome(new ZVTSQueue(&workerGetDestroyPayload))
{
}

ZVCiWorkerGet::~ZVCiWorkerGet() {}

void ZVCiWorkerGet::cancel()
{
    // The flag goes first: a run woken by the record below must find it set when it loops back to
    // check.
    m_cancelled = true;
    m_outcome->add(ZVCoreMsg_createShuttingDown());
}

ZVResult ZVCiWorkerGet::run(std::string& body)
{
    body.clear();
    if (m_fixed)
        return m_fixedResult;
    const ZVResult outcome = fetch(body);
    if (outcome != ZV_OK)
        body.clear();
    // A cancel bypasses the classifier. Failures do reach it, with the body emptied above, so it
    // can turn one into another answer.
    if (outcome == ZV_CANCELED || !m_classify)
        return outcome;
    return m_classify(outcome, body);
}

ZVResult ZVCiWorkerGet::fetch(std::string& body)
{
    if (m_cancelled)
        return ZV_CANCELED;
    // Declared first, so that it outlives the core that reports into it.
    boost::shared_ptr<ZVNetCore> core(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    if (!core) {
        ZVLOG_OBJ_ERROR(this, "no network core for the GET of %s", m_url.c_str());
        return ZV_FAILURE;
    }
    // Stands when the loop ends by the deadline; a cancel or a result record overwrites it.
    ZVResult result = ZV_ERR_TIMEOUT;
    {
        ZVScheduler scheduler(*core);
        std::unique_ptr<ZVHttpRequest> request(new ZVHttpRequest(nullptr, httpMail, m_url, *m_outcome, m_proxy.get(),
                                                                  new ZVHttpRequestTriggers(), 1));
        if (m_check)
            request->setAddressCheck(m_check);
        if (m_maxBody != 0)
            request->setMaxBodySize(m_maxBody);
        request->send(&scheduler);
        // One deadline covers the whole exchange, and each pass waits only for what is left, so
        // records that are not final cannot prolong it. With 5000 ms allowed and a wake-up after
        // 1200, the next wait is at most 3800 ms.
        const boost::posix_time::ptime deadline =
            boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(m_timeoutMs);
        for (;;) {
            if (m_cancelled) {
                result = ZV_CANCELED;
                break;
            }
            const boost::posix_time::time_duration left =
                deadline - boost::posix_time::microsec_clock::universal_time();
            if (left.is_negative())
                break;
            ZVCoreMsg* msg = static_cast<ZVCoreMsg*>(m_outcome->dequeueWaitTimed(left));
            if (msg == nullptr)
                continue;  // woken by an add, or the wait ran out: look again
            const bool final = msg->type == ZV_MSG_HTTP_RESULT;
            // Type and result are copied out because the record is destroyed before they are used.
            const ZVResult r = msg->result;
            ZVCoreMsg_destroy(msg);
            if (!final)
                continue;
            result = r;
            if (r == ZV_OK) {
                // Copied while the request still exists, as it is reset below. A success without
                // text leaves the body empty, as run() made it.
                const ZVBuf* text = request->getReturnText();
                if (text != nullptr && text->data != nullptr)
                    body.assign(text->data, text->length);
            }
            break;
        }
        // The request goes before the scheduler it was sent on, off the
        // network thread; a late outcome lands in the queue, which stays.
        request.reset();
    }
    // Stops and joins the core's thread: nothing reports after this.
    core.reset();
    return result;
}
