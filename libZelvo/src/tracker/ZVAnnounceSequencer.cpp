/*
 * Keeps a transfer listed at its tracker by announcing in rounds over UDP, HTTP or both. run opens
 * a round and send starts each announce; the connection's listener passes the outcome back, and
 * finish closes the round on the first success or the last failure and schedules the next one.
 * m_udp and m_http each hold one protocol's connection and counters, while m_runOpen tells whether
 * the round is still undecided. Timers are tagged with different addresses, so that the next
 * round, a time-out, the UDP retry and delayed releases can be cancelled separately. start must
 * come first; stop says goodbye if a tracker ever answered.
 */
#include "ZVAnnounceSequencer.h"

#include <algorithm>
#include <string>

#include <boost/bind/bind.hpp>

#include "ZVAnnounceRequest.h"
#include "ZVAnnounceSource.h"
#include "ZVFinalAnnounceHolder.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVResultException.h"
#include "ZVTrackerConn.h"
#include "ZVTrackerConnListener.h"
#include "ZVTrackerResponse.h"

namespace {

const uint32_t NUM_WANT = 50;
// After this many UDP failures without a success between them, rounds go over HTTP alone until a
// try by restartUdp succeeds.
const uint32_t UDP_GIVE_UP = 3;

// Finishes its connection on a reply or a close; the rest is of no use to
// a transfer that is gone.
class ZVFinalAnnounceListener : public ZVTrackerConnListener {
public:
    ZVFinalAnnounceListener(ZVFinalAnnounceHolder& holder, ZVTrackerConn& conn) : m_holder(holder), m_conn(conn) {}
    void onResponse(const boost::shared_ptr<ZVTrackerResponse>&, const boost::posix_time::time_duration&) override
    {
        m_holder.connFinished(m_conn);
    }
    // An error does not finish the connection; that is left to the close or to the time limit
    // given to the holder in sendFinal.
    void onError() override {}
    void onConnectFailure() override {}
    void onIpDiscovered(unsigned int) override {}
    void onClose() override { m_holder.connFinished(m_conn); }
    void onProxyHttpError(unsigned int, ZVResult) override {}

private:
    ZVFinalAnnounceHolder& m_holder;
    ZVTrackerConn& m_conn;
};

} // namespace

// Scales all the times together. With a unit of 1000 ms an announce times out after 45 seconds and
// UDP is tried again after 15 minutes; a smaller unit shortens both in the same ratio.
ZVAnnounceSequencer::Timing ZVAnnounceSequencer::Timing::scaled(unsigned int unitMs)
{
    Timing t;
    t.unitMs = unitMs;
    t.timeoutMs = 45 * unitMs;
    t.udpRestartMs = 900 * unitMs;
    t.finalTimeoutMs = 45 * unitMs;
    return t;
}

// m_sequencer is empty once drop has detached the listener. The connection lives a little longer
// than that, and what it still reports must not reach the sequencer; the other callbacks check for
// the same reason.
void ZVAnnounceSequencer::ZVAnnounceConnListener::onResponse(const boost::shared_ptr<ZVTrackerResponse>& response,
                                                             const boost::posix_time::time_duration& rtt)
{
    if (m_sequencer)
        m_sequencer->onResponse(response, rtt, m_isUdp);
}

void ZVAnnounceSequencer::ZVAnnounceConnListener::onError()
{
    if (m_sequencer)
        m_sequencer->onError(m_isUdp);
}

void ZVAnnounceSequencer::ZVAnnounceConnListener::onConnectFailure()
{
    if (m_sequencer)
        m_sequencer->onConnectFailure(m_isUdp);
}

void ZVAnnounceSequencer::ZVAnnounceConnListener::onIpDiscovered(unsigned int address)
{
    if (m_sequencer)
        m_sequencer->onIpDiscovered(address);
}

void ZVAnnounceSequencer::ZVAnnounceConnListener::onClose()
{
    if (m_sequencer)
        m_sequencer->onClose(m_isUdp);
}

void ZVAnnounceSequencer::ZVAnnounceConnListener::onProxyHttpError(unsigned int status, ZVResult result)
{
    if (m_sequencer)
        m_sequencer->onProxyHttpError(status, result, m_isUdp);
}

ZVAnnounceSequencer::ZVAnnounceSequencer(ZVAnnounceSource& source, const Timing& timing)
    : m_source(source), m_timing(timing), m_completedReported(false), m_startedReported(false), m_announced(false),
      m_running(false), m_wasIncomplete(false), m_runOpen(false), m_failedRuns(0),
      m_interval(60 * timing.unitMs), m_udpRestartTag(0), m_releaseTag(0)
{
}

ZVAnnounceSequencer::~ZVAnnounceSequencer()
{
    stop();
    unschedule();
    // Comes last, because stop can still queue releases under this tag through drop.
    m_source.netCore().unschedule(&m_releaseTag, true);
}

std::string ZVAnnounceSequencer::name() const
{
    return m_source.name();
}

// The wait after failed rounds, in units: 1 for up to three failures, 31 after the fourth, 61
// after the fifth, and 301 from the thirteenth on.
uint64_t ZVAnnounceSequencer::backoffUnits(uint32_t failedRuns)
{
    const uint32_t k = failedRuns <= 3 ? 0 : std::min<uint32_t>(failedRuns - 3, 10);
    return 30ull * k + 1;
}

// Holds the tracker's interval between 30 seconds and a day, so a reply of 0 can't cause a stream
// of announces.
uint64_t ZVAnnounceSequencer::clampInterval(uint64_t seconds)
{
    return std::min<uint64_t>(std::max<uint64_t>(seconds, 30), 24 * 3600);
}

void ZVAnnounceSequencer::start()
{
    if (m_running)
        return;
    m_completedReported = false;
    m_startedReported = false;
    m_announced = false;
    m_running = true;
    m_runOpen = false;
    m_failedRuns = 0;
    // Lets chooseEvent tell a download that finishes while announcing from one that was complete
    // from the start.
    m_wasIncomplete = m_source.amountLeft(false) > 0;
    m_udp.successes = m_udp.failures = 0;
    m_http.successes = m_http.failures = 0;
    reschedule(0);
}

// Brings the next round forward and leaves the failure count alone. An announce still unanswered
// by then is counted as failed in send.
void ZVAnnounceSequencer::announceNow()
{
    if (m_running)
        reschedule(0);
}

void ZVAnnounceSequencer::reschedule(unsigned int delayMs)
{
    if (!m_running)
        return;
    ZVNetCore& core = m_source.netCore();
    // The waiting round is replaced, not joined, so at most one is scheduled at a time.
    core.unschedule(this, true);
    ZVLOG_OBJ_DEBUG(this, "scheduling next announce for torrent %s in %u seconds", name().c_str(), delayMs / 1000);
    core.sched(boost::bind(&ZVAnnounceSequencer::run, this), delayMs, this);
}

// Leaves m_releaseTag alone, since connections already dropped still wait for their release under
// it.
void ZVAnnounceSequencer::unschedule()
{
    ZVNetCore& core = m_source.netCore();
    core.unschedule(this, true);
    core.unschedule(&m_udp, true);
    core.unschedule(&m_http, true);
    core.unschedule(&m_udpRestartTag, true);
}

void ZVAnnounceSequencer::run()
{
    if (!m_running || m_source.noP2P())
        return;
    // The transfer announces again when it takes connections (announceNow).
    if (!m_source.takesConnections()) {
        ZVLOG_OBJ_DEBUG(this, "holding announce for torrent %s until it takes connections", name().c_str());
        return;
    }
    m_runOpen = true;
    if (!hasUdpTracker() || m_udp.failures >= UDP_GIVE_UP) {
        sendHttp();
    } else {
        // Read before sending, as a reply may come inside sendUdp. HTTP goes along until UDP has
        // worked once since start, so a blocked UDP port doesn't delay the first answer; m_running
        // is checked again in case a callback stopped the sequencer.
        const uint32_t udpSuccesses = m_udp.successes;
        sendUdp(true);
        if (udpSuccesses == 0 && m_running)
            sendHttp();
    }
    // Nothing could be sent: the round failed at once, and waits like any
    // failed round rather than trying again at once.
    if (m_running && m_runOpen && !(m_udp.conn && m_udp.inRun) && !(m_http.conn && m_http.inRun)) {
        m_runOpen = false;
        ++m_failedRuns;
        // Passing true rules out the quick retry that failureDelay allows for a refusal.
        reschedule(static_cast<unsigned int>(failureDelay(true)));
    }
}

bool ZVAnnounceSequencer::hasUdpTracker() const
{
    // An ordinary .torrent names an HTTP tracker only.
    return m_source.udpTrackerPort() != 0;
}

// inRun is false for a try outside the rounds, whose failure must not decide one.
ZVResult ZVAnnounceSequencer::sendUdp(bool inRun)
{
    return send(true, inRun);
}

ZVResult ZVAnnounceSequencer::sendHttp()
{
    return send(false, true);
}

// Picks the event and notes in the record what was sent. It counts as reported only when
// onResponse sees a success, so an event that got no answer goes out again, and UDP and HTTP in
// the same round can both carry it.
ZVTrackerEvent ZVAnnounceSequencer::chooseEvent(Info& rec, int64_t left)
{
    rec.completedSent = false;
    rec.startedSent = false;
    if (left < 0)
        return ZV_TRACKER_EVENT_NONE;
    if (left > 0)
        m_wasIncomplete = true;
    // Here a complete transfer sends "completed" at once, without "started" before it, even if
    // nothing was ever missing.
    if (m_source.isZelvoTorrent()) {
        if (left == 0) {
            if (m_completedReported)
                return ZV_TRACKER_EVENT_NONE;
            rec.completedSent = true;
            return ZV_TRACKER_EVENT_COMPLETED;
        }
        if (m_startedReported)
            return ZV_TRACKER_EVENT_NONE;
        rec.startedSent = true;
        return ZV_TRACKER_EVENT_STARTED;
    }
    // Another system's tracker lists a peer on "started" only, and hears
    // "completed" only from a download that finished while announcing.
    if (!m_startedReported) {
        rec.startedSent = true;
        return ZV_TRACKER_EVENT_STARTED;
    }
    // A transfer that starts with 0 bytes left sends "started" and then no event. One that starts
    // with 500 left sends "started", and "completed" once the rest has arrived.
    if (left == 0 && m_wasIncomplete && !m_completedReported) {
        rec.completedSent = true;
        return ZV_TRACKER_EVENT_COMPLETED;
    }
    return ZV_TRACKER_EVENT_NONE;
}

// Starts one announce, replacing the protocol's earlier one. The old failure is counted before
// drop clears the connection that shows it.
ZVResult ZVAnnounceSequencer::send(bool isUdp, bool inRun)
{
    Info& rec = record(isUdp);
    // One still in flight from an earlier round never answered: it failed.
    if (rec.conn && !rec.failureCounted)
        countFailure(isUdp);
    drop(rec);

    const int64_t left = m_source.amountLeft(isUdp);
    const ZVTrackerEvent event = chooseEvent(rec, left);
    ZVAnnounceRequest request;
    m_source.fillRequest(&request);
    request.left = left;
    request.event = event;
    request.numwant = NUM_WANT;
    ZVLOG_OBJ_DEBUG(this, isUdp ? "sending udp announce for torrent %s, showSeeds %d, event %d, background %d"
                                : "sending http announce for torrent %s, showSeeds %d, event %d, background %d",
                    name().c_str(), (int)request.showSeeds, (int)event, (int)request.bg);

    ZVResult result = ZV_OK;
    rec.listener.reset(new ZVAnnounceConnListener(this, isUdp));
    // A throw from either call is turned into a result and ends like a refused send, so it doesn't
    // escape into the timer that called run.
    try {
        rec.conn = m_source.newConn(isUdp, rec.listener);
        result = rec.conn ? m_source.sendRequest(*rec.conn, isUdp, false, request) : ZV_FAILURE;
    } catch (const ZVResultException& e) {
        ZVLOG_OBJ_ERROR(this, "%s", e.toStr().c_str());
        result = e.result;
    }
    if (result != ZV_OK) {
        ZVLOG_OBJ_DEBUG(this, isUdp ? "sending udp announce failed, error %s" : "sending http announce failed, error %s",
                        ZVResult_name(result));
        drop(rec);
        // A URL that can never go on the wire (a package author's control
        // characters, say) is the transfer's to show, not only a log line.
        if (result == ZV_ERR_INVALID_URL && !m_badUrlReported) {
            m_badUrlReported = true;
            m_source.onTrackerError("the tracker URL cannot be used", ZV_ERR_INVALID_URL);
        }
        return result;
    }
    if (!rec.conn)   // the send reported and ended it already
        return result;
    rec.inRun = inRun;
    rec.failureCounted = false;
    // Tagged with the record, so that drop cancels the time-out along with the connection.
    m_source.netCore().sched(boost::bind(&ZVAnnounceSequencer::timeout, this, isUdp), m_timing.timeoutMs, &rec);
    return result;
}

// Counts one failure per announce at most: an error followed by a close or a time-out adds 1, not
// 2. From the third UDP failure on, each one books another UDP try.
void ZVAnnounceSequencer::countFailure(bool isUdp)
{
    Info& rec = record(isUdp);
    if (rec.failureCounted)
        return;
    rec.failureCounted = true;
    ++rec.failures;
    if (isUdp && rec.failures >= UDP_GIVE_UP)
        scheduleUdpRestart();
}

// Lets go of the connection but keeps the counters. The listener is detached before the delayed
// release, so nothing the connection does in between gets through.
void ZVAnnounceSequencer::drop(Info& rec)
{
    ZVNetCore& core = m_source.netCore();
    core.unschedule(&rec, true);
    if (rec.listener)
        rec.listener->detach();
    rec.listener.reset();
    // The connection may be the one calling us: it goes after the call returns.
    if (rec.conn)
        core.deleteLater(rec.conn, &m_releaseTag);
    rec.conn.reset();
    rec.inRun = false;
}

// Callers have already added the current failure to m_failedRuns. With a unit of 1000 ms and an
// interval of 1800 seconds, a tracker that answered before and now refuses is asked again after 1
// second twice, then after 1800. With an interval of 30 seconds, the fifth failure waits 61, as
// the back-off is longer.
uint64_t ZVAnnounceSequencer::failureDelay(bool timedOut) const
{
    const uint64_t unit = m_timing.unitMs;
    const uint64_t backoff = backoffUnits(m_failedRuns) * unit;
    if (m_udp.successes == 0 && m_http.successes == 0)
        return backoff;
    // After a success: a quick retry for a tracker that refused or could not
    // be reached twice at most, otherwise the tracker's own interval, and
    // never quicker than the back-off.
    if (!timedOut && m_failedRuns <= 2)
        return unit;
    return std::max<uint64_t>(m_interval, backoff);
}

void ZVAnnounceSequencer::finish(bool isUdp, bool success, bool timedOut)
{
    Info& rec = record(isUdp);
    // Remembered here because drop clears it.
    const bool wasInRun = rec.inRun;
    drop(rec);
    if (!m_running)
        return;
    // A success counts even from a UDP try outside the rounds: it ends an open round, clears the
    // back-off and sets the next announce by the interval.
    if (success) {
        m_runOpen = false;
        m_failedRuns = 0;
        reschedule(m_interval);
        return;
    }
    // The failure of an outside try, or of the slower protocol after the round was decided,
    // changes no schedule.
    if (!wasInRun || !m_runOpen)
        return;
    const Info& other = record(!isUdp);
    if (other.conn && other.inRun)
        return;   // the round is decided by the other protocol's announce
    // Reached once per failed round, by the last announce to fail. If UDP times out while HTTP is
    // in flight, nothing happens until HTTP fails too; m_failedRuns then grows by 1, and how HTTP
    // failed sets the delay.
    m_runOpen = false;
    ++m_failedRuns;
    reschedule(static_cast<unsigned int>(std::min<uint64_t>(failureDelay(timedOut), UINT32_MAX)));
}

void ZVAnnounceSequencer::timeout(bool isUdp)
{
    Info& rec = record(isUdp);
    if (!rec.conn)
        return;
    countFailure(isUdp);
    finish(isUdp, false, true);
}

void ZVAnnounceSequencer::onResponse(const boost::shared_ptr<ZVTrackerResponse>& response,
                                     const boost::posix_time::time_duration&, bool isUdp)
{
    ZVLOG_OBJ_DEBUG(this, "got tracker response for torrent %s", name().c_str());
    Info& rec = record(isUdp);
    if (!response) {
        onError(isUdp);
        return;
    }
    if (response->success) {
        ZVLOG_OBJ_DEBUG(this, "torrent %s setting request interval to %u seconds", name().c_str(), response->interval);
        // The reply gives seconds; m_interval is kept in milliseconds.
        m_interval = static_cast<uint32_t>(clampInterval(response->interval) * m_timing.unitMs);
        rec.failures = 0;
        rec.failureCounted = true;   // settled: a later close is no failure
        if (isUdp)
            cancelUdpRestart();
        ++rec.successes;
        if (rec.startedSent)
            m_startedReported = true;
        if (rec.completedSent)
            m_completedReported = true;
        // Set before the source sees the reply, so a stop made from inside that call still sends
        // the final announce. finish then finds m_running false and schedules nothing.
        m_announced = true;
        m_source.processTrackerResponse(response);
        finish(isUdp, true, false);
        return;
    }
    // The tracker answered, so the protocol works, but the round failed.
    rec.failureCounted = true;
    std::string text;
    if (response->failureReason)
        text.assign(response->failureReason->begin(), response->failureReason->end());
    m_source.onTrackerError(response->failureReason ? text.c_str() : nullptr, response->failureCode);
    finish(isUdp, false, false);
}

void ZVAnnounceSequencer::onError(bool isUdp)
{
    ZVLOG_OBJ_DEBUG(this, "onError for torrent %s", name().c_str());
    countFailure(isUdp);
    m_source.onTrackerError("tracker returned an invalid response", -1);
    // A UDP announce may still get its real reply until its time-out; an
    // HTTP one closes next.
}

// Only counts and reports. The round moves on when the close or the time-out reaches finish.
void ZVAnnounceSequencer::onConnectFailure(bool isUdp)
{
    ZVLOG_OBJ_DEBUG(this, "onConnectFailure for torrent %s", name().c_str());
    countFailure(isUdp);
    m_source.onTrackerConnectFailure();
}

void ZVAnnounceSequencer::onIpDiscovered(unsigned int address)
{
    m_source.onIpDiscovered(address);
}

void ZVAnnounceSequencer::onProxyHttpError(unsigned int status, ZVResult result, bool)
{
    m_source.onProxyHttpError(status, result);
}

// A close before any reply is a failure, but not a time-out, so the quick retry stays possible. If
// an error was counted already, countFailure adds nothing.
void ZVAnnounceSequencer::onClose(bool isUdp)
{
    if (!record(isUdp).conn)
        return;
    countFailure(isUdp);
    finish(isUdp, false, false);
}

// The earlier booking is cancelled first, so one try waits at a time, a full udpRestartMs after
// the latest failure.
void ZVAnnounceSequencer::scheduleUdpRestart()
{
    cancelUdpRestart();
    if (m_running)
        m_source.netCore().sched(boost::bind(&ZVAnnounceSequencer::restartUdp, this), m_timing.udpRestartMs,
                                 &m_udpRestartTag);
}

void ZVAnnounceSequencer::cancelUdpRestart()
{
    m_source.netCore().unschedule(&m_udpRestartTag, true);
}

// Tries UDP outside the rounds. A success clears the failures, and rounds use UDP again; an error,
// close or time-out counts as one more failure and books the next try.
void ZVAnnounceSequencer::restartUdp()
{
    if (!m_running || !hasUdpTracker())
        return;
    ZVLOG_OBJ_DEBUG(this, "Try to restart udp announces for %s", name().c_str());
    sendUdp(false);
}

// Timers and open announces go first, so no reply can start a new round. A tracker that never
// answered gets no goodbye. A second call returns at once, so the destructor doesn't send another
// after an explicit stop.
void ZVAnnounceSequencer::stop()
{
    if (!m_running)
        return;
    m_source.netCore().unschedule(this, true);
    cancelUdpRestart();
    drop(m_http);
    drop(m_udp);
    if (m_announced)
        sendFinal();
    m_announced = false;
    m_running = false;
    m_runOpen = false;
}

// Sends the goodbye over one protocol, chosen as run would choose it. The connection belongs to
// the net core's holder, not to a record here, so it can outlive the sequencer, whose destructor
// also comes this way.
void ZVAnnounceSequencer::sendFinal()
{
    const int64_t left = m_source.amountLeft(false);
    ZVLOG_OBJ_DEBUG(this, "sending final udp announce for torrent %s", name().c_str());
    const bool udp = hasUdpTracker() && m_udp.failures < UDP_GIVE_UP;
    if (!udp)
        ZVLOG_OBJ_DEBUG(this, "sending final http announce for torrent %s", name().c_str());

    ZVAnnounceRequest request;
    m_source.fillRequest(&request);
    request.left = left;
    // The system's own tracker drops a peer on a background announce; any
    // other one keeps listing it until it hears "stopped".
    request.event = m_source.isZelvoTorrent() ? ZV_TRACKER_EVENT_NONE : ZV_TRACKER_EVENT_STOPPED;
    request.numwant = NUM_WANT;
    request.bg = true;

    ZVNetCore& core = m_source.netCore();
    ZVFinalAnnounceHolder& holder = core.getFinalAnnounceHolder();
    boost::shared_ptr<ZVTrackerConn> conn;
    ZVResult result = ZV_OK;
    try {
        // Created without a listener, because the listener needs a reference to the connection.
        conn = m_source.newConn(udp, boost::shared_ptr<ZVTrackerConnListener>());
        if (conn) {
            conn->setListener(boost::shared_ptr<ZVTrackerConnListener>(new ZVFinalAnnounceListener(holder, *conn)));
            // Handed over before sending: a reply or close during the send already calls
            // connFinished on the holder.
            holder.addConn(conn, &core, m_timing.finalTimeoutMs);
            result = m_source.sendRequest(*conn, udp, true, request);
        } else {
            result = ZV_FAILURE;
        }
    } catch (const ZVResultException& e) {
        ZVLOG_OBJ_ERROR(this, "%s", e.toStr().c_str());
        result = e.result;
    }
    if (result != ZV_OK) {
        if (udp)
            ZVLOG_OBJ_WARN(this, "sending final for %s announce failed, error %s", name().c_str(),
                           ZVResult_name(result));
        else
            ZVLOG_OBJ_WARN(this, "sending final http announce for %s failed, error %s", name().c_str(),
                           ZVResult_name(result));
        // No reply will come, so the connection is given up now instead of waiting for its time
        // limit.
        if (conn)
            holder.connFinished(*conn);
    }
}
