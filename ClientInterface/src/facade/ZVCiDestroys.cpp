#include "ZVCiDestroys.h"

#include "ZVBuf.h"
#include "ZVCi.h"
#include "ZVCiEngine.h"
#include "ZVCoreMessage.h"
#include "ZVLog.h"
#include "ZVTorrentStatus.h"

namespace {

// Runs on the main thread when it reaches the head of the facade's queue,
// behind what the engine posted before the answer. The queue runs it only
// while the facade, and so the destroys, are alive.
class CollectDestroys : public ZVCoreMessage {
public:
    explicit CollectDestroys(ZVCiDestroys& destroys) : m_destroys(destroys) {}
    void operator()() override { m_destroys.collect(); }

private:
    ZVCiDestroys& m_destroys;
};

} // namespace

ZVCiDestroys::ZVCiDestroys(ZVCi& ci) : m_ci(ci), m_mailbox(std::make_shared<Mailbox>()) {}

ZVCiDestroys::~ZVCiDestroys() = default;

void ZVCiDestroys::post(ZVTorrentStatus* ts, const boost::shared_ptr<ZVTorrentStatus>& holder, bool deleteFastResume,
                        bool deleteFiles, const Then& then)
{
    ZVCiEngine* e = m_ci.engine();
    const uint32_t coreId = ts->getCoreId();
    if (e == nullptr || coreId == 0)
        return;
    if (holder.get() != ts) {
        // Nothing would keep the record alive until the answer: it waits.
        ZVDestroyedTransfer done;
        e->destroyTorrentAndDelete(coreId, &done.raw, &done.valid, &ts->m_logInfo, deleteFastResume, deleteFiles);
        ts->addRawBytes(done.raw);
        ts->addValidBytes(done.valid);
        if (then)
            then();
        return;
    }
    const uint64_t serial = m_nextSerial++;
    const std::shared_ptr<ZVBuf> logOnEngine = std::make_shared<ZVBuf>();
    m_out[serial] = Out{holder, logOnEngine, then};
    ZVLOG_OBJ_DEBUG(&m_ci, "tor# %u: destroy of engine transfer %u posted", ts->getTorrentNo(), coreId);
    const std::shared_ptr<Mailbox> mailbox = m_mailbox;
    ZVCi* ci = &m_ci;
    ZVCiDestroys* self = this;
    e->postDestroy(coreId, deleteFastResume, deleteFiles,
                   [mailbox, ci, self, serial, logOnEngine](const ZVDestroyedTransfer& done) {
                       // Before a creation posted after the destroy reads it, on the
                       // same thread.
                       if (done.known)
                           *logOnEngine = done.log;
                       {
                           std::lock_guard<std::mutex> lock(mailbox->mutex);
                           mailbox->answers.emplace_back(serial, done);
                       }
                       ci->addCoreMessage(new CollectDestroys(*self));
                   });
    // An engine that answered at once (on this thread) has it applied now.
    collect();
}

std::shared_ptr<ZVBuf> ZVCiDestroys::logOnEngine(const ZVTorrentStatus* record) const
{
    // The last one asked for is the one a new creation follows.
    for (auto it = m_out.rbegin(); it != m_out.rend(); ++it)
        if (it->second.record.get() == record)
            return it->second.logOnEngine;
    return std::shared_ptr<ZVBuf>();
}

void ZVCiDestroys::collect()
{
    std::vector<std::pair<uint64_t, ZVDestroyedTransfer> > answers;
    {
        std::lock_guard<std::mutex> lock(m_mailbox->mutex);
        answers.swap(m_mailbox->answers);
    }
    for (const auto& a : answers)
        apply(a.first, a.second);
}

void ZVCiDestroys::settleNow()
{
    if (m_out.empty())
        return;
    collect();
    if (!m_out.empty())
        ZVLOG_OBJ_WARN(&m_ci, "%u engine destroys gave no answer before the stop", static_cast<unsigned>(m_out.size()));
    m_out.clear();
}

void ZVCiDestroys::apply(uint64_t serial, const ZVDestroyedTransfer& done)
{
    const auto it = m_out.find(serial);
    if (it == m_out.end())
        return;
    const Out out = it->second;
    m_out.erase(it);
    ZVTorrentStatus* ts = out.record.get();
    ts->addRawBytes(done.raw);
    ts->addValidBytes(done.valid);
    // Newer than what any report read: reports read only while the record
    // names the transfer, and a later run of the record is read only after
    // this answer, on the engine's thread and in the facade's queue.
    if (done.known)
        ts->m_logInfo = done.log;
    if (out.then)
        out.then();
}
