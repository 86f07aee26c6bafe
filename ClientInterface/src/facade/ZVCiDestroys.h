#pragma once

// The destroys of engine transfers, posted without the main thread waiting
// on the engine. The record lets go of its transfer at once; what the
// transfer ended with (its raw and valid counters, its peer log) comes back
// from the engine's thread into a mailbox and is added to the record on the
// main thread, at the head of the facade's queue, in the order the destroys
// were asked for. Main thread only, but for the answers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVDestroyedTransfer.h"

class ZVBuf;
class ZVCi;
class ZVTorrentStatus;

class ZVCiDestroys : private boost::noncopyable {
public:
    typedef std::function<void()> Then;

    explicit ZVCiDestroys(ZVCi& ci);
    ~ZVCiDestroys();

    // Destroys the engine transfer the record names (record holds it until
    // the answer came; a record the table does not hold is destroyed
    // waiting, as before). then runs on the main thread once the counters
    // and the log are in the record and the transfer's files are closed.
    void post(ZVTorrentStatus* record, const boost::shared_ptr<ZVTorrentStatus>& holder, bool deleteFastResume,
              bool deleteFiles, const Then& then = Then());
    // The buffer the last destroy still on its way for the record writes
    // its final peer log into, on the engine's thread, for a creation of the
    // record posted after it; null when none is on its way.
    std::shared_ptr<ZVBuf> logOnEngine(const ZVTorrentStatus* record) const;
    // Applies the answers that came.
    void collect();
    // The facade's stop, once the caller waited for the engine to have run
    // every destroy: applies them. The process is ending; nothing else would.
    void settleNow();
    // Destroys whose answers have not been applied yet: a state save waits
    // for them, since the counters it writes are not final before.
    size_t outstanding() const { return m_out.size(); }

private:
    struct Out {
        boost::shared_ptr<ZVTorrentStatus> record;
        std::shared_ptr<ZVBuf> logOnEngine;
        Then then;
    };
    // Written by the engine thread's answers, read here.
    struct Mailbox {
        std::mutex mutex;
        std::vector<std::pair<uint64_t, ZVDestroyedTransfer> > answers;
    };

    void apply(uint64_t serial, const ZVDestroyedTransfer& done);

    ZVCi& m_ci;
    // By serial: the order they were asked for.
    std::map<uint64_t, Out> m_out;
    std::shared_ptr<Mailbox> m_mailbox;
    uint64_t m_nextSerial = 1;
};
