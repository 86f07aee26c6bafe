#include "ZVCiReports.h"

#include "ZVCi.h"
#include "ZVCiEngine.h"
#include "ZVCoreMessage.h"
#include "ZVLog.h"
#include "ZVTorrentStatus.h"
#include "ZVTorrentStatusService.h"

namespace {

// Runs on the main thread when it reaches the head of the facade's queue:
// the pump turn that follows the answer sends what it made due. The queue
// runs it only while the facade, and so the reports, are alive.
class CollectReports : public ZVCoreMessage {
public:
    explicit CollectReports(ZVCiReports& reports) : m_reports(reports) {}
    void operator()() override { m_reports.collect(); }

private:
    ZVCiReports& m_reports;
};

} // namespace

ZVCiReports::ZVCiReports(ZVCi& ci) : m_ci(ci), m_mailbox(std::make_shared<Mailbox>()) {}

ZVCiReports::~ZVCiReports() = default;

void ZVCiReports::add(const boost::shared_ptr<ZVTorrentStatus>& record, uint32_t coreId,
                      const boost::shared_ptr<ZVTorrentStatusService>& serviceRecord, const Send& send)
{
    ZVCiEngine* e = m_ci.engine();
    const bool asks = coreId != 0 && e != nullptr && record;
    m_pending.push_back(Pending{m_nextSerial++, record, coreId, serviceRecord, send, !asks});
    if (!asks) {
        flush();
        return;
    }
    const uint64_t serial = m_pending.back().serial;
    const std::shared_ptr<Mailbox> mailbox = m_mailbox;
    ZVCi* ci = &m_ci;
    ZVCiReports* self = this;
    e->readLogInfo(coreId, [mailbox, ci, self, serial](const ZVBuf* log) {
        {
            std::lock_guard<std::mutex> lock(mailbox->mutex);
            Answer& a = mailbox->answers[serial];
            a.known = log != nullptr;
            if (log != nullptr)
                a.log = *log;
        }
        ci->addCoreMessage(new CollectReports(*self));
    });
    // An engine that answered at once (on this thread) has its report go now.
    collect();
}

void ZVCiReports::collect()
{
    std::map<uint64_t, Answer> answers;
    {
        std::lock_guard<std::mutex> lock(m_mailbox->mutex);
        answers.swap(m_mailbox->answers);
    }
    for (Pending& p : m_pending) {
        const auto found = answers.find(p.serial);
        if (found != answers.end())
            arrived(p, found->second);
    }
    flush();
}

void ZVCiReports::settleNow()
{
    collect();
    // The caller waited for the engine to run what was posted to it: a read
    // that has not answered now never will, and its report goes without.
    for (Pending& p : m_pending)
        arrived(p, Answer{false, ZVBuf()});
    flush();
}

void ZVCiReports::arrived(Pending& p, const Answer& a)
{
    if (p.ready)
        return;
    p.ready = true;
    if (!a.known) {
        // Gone before the read: its destroy left the newer log in the record.
        ZVLOG_OBJ_DEBUG(&m_ci, "tor# %u: no peer log from the engine for its report", p.record->getTorrentNo());
        return;
    }
    // A record destroyed or recreated meanwhile keeps what its destroy wrote.
    if (p.record->getCoreId() == p.coreId)
        p.record->m_logInfo = a.log;
    if (p.service)
        p.service->attachLog(a.log, p.record->m_logLevel);
}

void ZVCiReports::flush()
{
    while (!m_pending.empty() && m_pending.front().ready) {
        const Send send = m_pending.front().send;
        m_pending.pop_front();
        send();
    }
}
