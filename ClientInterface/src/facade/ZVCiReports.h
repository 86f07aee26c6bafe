#pragma once

// The completion and cancel reports of transfers. Each carries the engine's
// peer log of its transfer, read on the core thread without the main thread
// waiting for it; the reports reach the service in the order they were made,
// each once its own log has come. Main thread only; the logs' answers come on
// the core thread and are handed over in a mailbox.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"

class ZVCi;
class ZVTorrentStatus;
class ZVTorrentStatusService;

class ZVCiReports : private boost::noncopyable {
public:
    typedef std::function<void()> Send;

    explicit ZVCiReports(ZVCi& ci);
    ~ZVCiReports();

    // A report of record. For a record in the engine (coreId not 0) its
    // peer log is read first: once it came it is the record's logInfo (while
    // the record still has that engine transfer) and, when given, the
    // service record's. send runs when that is done and every report made
    // before has gone; at once when nothing waits.
    void add(const boost::shared_ptr<ZVTorrentStatus>& record, uint32_t coreId,
             const boost::shared_ptr<ZVTorrentStatusService>& serviceRecord, const Send& send);
    // Takes the logs that came and sends what is due.
    void collect();
    // Before the engine goes, once the caller waited for it to run what was
    // posted: the reports still waiting take the logs that came, and go.
    void settleNow();
    size_t waiting() const { return m_pending.size(); }

private:
    struct Pending {
        uint64_t serial;
        boost::shared_ptr<ZVTorrentStatus> record;
        uint32_t coreId;
        boost::shared_ptr<ZVTorrentStatusService> service;
        Send send;
        bool ready;
    };
    struct Answer {
        bool known;
        ZVBuf log;
    };
    // Written by the core thread's answers, read here.
    struct Mailbox {
        std::mutex mutex;
        std::map<uint64_t, Answer> answers;
    };

    void arrived(Pending& report, const Answer& answer);
    void flush();

    ZVCi& m_ci;
    std::deque<Pending> m_pending;
    std::shared_ptr<Mailbox> m_mailbox;
    uint64_t m_nextSerial = 1;
};
