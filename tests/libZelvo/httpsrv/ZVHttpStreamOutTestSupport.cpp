/*
 * Runs the real HTTP server against a faked engine. A request reaches the route handler set up by
 * Fixture, which starts a stream with Services as its owner; Services finds the Transfer by hash
 * and creates streams on the fixture's context, whose factory gives each one a CountingPieces
 * view. Pieces come from the test's side through give(), which stores them first and then notifies
 * the server on the core. Callbacks and test threads share the records, so each group has its own
 * mutex, and the piece threads must be joined before the server goes.
 */
#include "ZVHttpStreamOutTestSupport.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <boost/bind/bind.hpp>
#include <boost/thread/thread.hpp>

#include "ZVUtil.h"

namespace streamtest {

// Counts the read twice, for the transfer and for this view, then passes it on. Both locks are
// released before the source is called, because finished() takes them too and may run at any
// moment from then on.
void CountingPieces::read(uint32_t piece, uint32_t begin, uint32_t length, void* tag, ReadDone const& done)
{
    {
        boost::mutex::scoped_lock l(m_t.lock);
        ++m_t.reads;
        ++m_t.inFlight;
        m_t.maxInFlight = std::max(m_t.maxInFlight, m_t.inFlight);
    }
    {
        boost::mutex::scoped_lock l(m_lock);
        ++m_inFlight;
        // One stream never has two reads out.
        if (m_inFlight > 1) {
            boost::mutex::scoped_lock l2(m_t.lock);
            // The count is only ever raised, so the 1000 stays as a mark that no normal number of
            // parallel streams would reach. A test that bounds maxInFlight then fails.
            m_t.maxInFlight = std::max(m_t.maxInFlight, 1000);
        }
    }
    // The callback holds a bare pointer to this view, which therefore has to outlive its reads.
    // The tag goes through unchanged, so cancelReads() can name the same reads.
    m_t.source.read(piece, begin, length, tag,
                    boost::bind(&CountingPieces::finished, this, done, boost::placeholders::_1,
                                boost::placeholders::_2));
}

void CountingPieces::finished(ReadDone done, ZVResult r, boost::shared_ptr<ZVBuf> const& buf)
{
    {
        boost::mutex::scoped_lock l(m_lock);
        --m_inFlight;
    }
    {
        boost::mutex::scoped_lock l(m_t.lock);
        --m_t.inFlight;
    }
    // Called last and without a lock: done may start the stream's next read at once, and with the
    // old one still counted that would look like two reads out.
    done(r, buf);
}

ZVResult Transfer::checkKey(ZVStreamEncrypter* e) const
{
    const Transfer& tr = *this;
    // Without a cipher there is nothing to compare, so the test's switch gives the answer.
    if (!e)
        return tr.packageKeyFits ? ZV_OK : ZV_FAILURE;
    // This also keeps an empty key away from the &tr.key[0] below.
    if (tr.key.size() != ZVStreamEncrypter::KEY_SIZE)
        return ZV_FAILURE;
    // Same key, same keystream.
    const std::vector<char> start(16, 7);
    ZVStreamEncrypter want(&tr.key[0], &start[0]);
    // Both buffers begin as 32 zero bytes and are encrypted in place, so they end up equal only if
    // the two ciphers agree over that stretch.
    char a[32] = {0}, b[32] = {0};
    want.encryptNoPwd(a, sizeof a, 0);
    e->encryptNoPwd(b, sizeof b, 0);
    return std::memcmp(a, b, sizeof a) == 0 ? ZV_OK : ZV_FAILURE;
}

// Splits raw output at the first blank line. Without one, only the exit code is set, and status,
// headers and body stay empty.
Reply parseReply(int exit, const std::string& raw)
{
    Reply r;
    r.exit = exit;
    const std::string::size_type end = raw.find("\r\n\r\n");
    if (end == std::string::npos)
        return r;
    // Keeps the CR LF of the last header line, so every line in head has an end and the search in
    // the loop cannot fail.
    const std::string head = raw.substr(0, end + 2);
    r.body = raw.substr(end + 4);
    std::string::size_type at = head.find("\r\n");
    r.status = head.substr(0, at);
    at += 2;
    while (at < head.size()) {
        const std::string::size_type eol = head.find("\r\n", at);
        const std::string line = head.substr(at, eol - at);
        const std::string::size_type colon = line.find(": ");
        const std::string name = line.substr(0, colon);
        r.names.push_back(name);
        // A line without ": " becomes a name with an empty value. A repeated header appears each
        // time in names, but the map keeps just its last value.
        r.headers[name] = colon == std::string::npos ? std::string() : line.substr(colon + 2);
        at = eol + 2;
    }
    return r;
}

// The fake owner, in both of its roles: the server reports to it as its listener, and streams use
// it for lookups and for their start and end.
class Fixture::Services : public ZVHttpStreamServices, public ZVHttpServerListener {
public:
    explicit Services(Fixture& f) : m_f(f) {}

    ZVTorrent* onTorrentLookup(const ZVTorrentHash& hash) override
    {
        boost::mutex::scoped_lock found(m_f.m_transfersLock);
        for (const boost::shared_ptr<Transfer>& t : m_f.m_transfers) {
            if (t->hash != hash)
                continue;
            int lookups;
            {
                boost::mutex::scoped_lock l(t->lock);
                // Counted even when the answer is null, which is how a transfer appears late: with
                // visibleAfter at 2, lookups 1 and 2 find nothing and the third succeeds. A hash
                // that matches no transfer is not counted.
                lookups = ++t->lookups;
            }
            return t->visible && lookups > t->visibleAfter ? t->ptr() : nullptr;
        }
        return nullptr;
    }
    void onAssignTorrent(ZVHttpTransferStream*, ZVTorrent* torrent) override
    {
        boost::mutex::scoped_lock l(lock);
        assigned.push_back(torrent);
    }
    void onClosingStream(ZVHttpTransferStream&, ZVTorrent* torrent) override
    {
        boost::mutex::scoped_lock l(lock);
        closed.push_back(torrent);
    }
    boost::shared_ptr<ZVHttpTransferStream> createStream(int type, const std::string& url,
                                                         const std::map<std::string, std::string>& params,
                                                         const std::map<std::string, std::string>& headers,
                                                         ZVNetCore& core,
                                                         const boost::shared_ptr<ZVHttpStreamOutListener>& listener,
                                                         const std::string& hash, const std::string& key) override
    {
        return ZVHttpStreamOut::create(type, url, params, headers, core, listener, hash, key, m_f.context);
    }
    void onSendHttpStream(ZVHttpReq* req, const std::string& hash, const std::string& key) override
    {
        req->startStream(*m_f.holder.core, self.lock(), ZVHttpTransferStream::ZV_STREAM_FILE, hash, key);
    }

    // Weak, because a shared pointer to itself would keep the object alive for good. The Fixture
    // constructor sets it right after creation, before a request can need it.
    boost::weak_ptr<Services> self;
    boost::mutex lock;
    std::vector<ZVTorrent*> assigned, closed;

private:
    Fixture& m_f;
};

// The context is filled before the server exists, so the first stream already finds it complete.
Fixture::Fixture(unsigned requestTimeoutMs) : holder(false)
{
    services = boost::make_shared<Services>(*this);
    services->self = services;
    context.streams = &Transfer::streams;
    context.lookupIntervalMs = 20;
    context.lookups = 5;
    // Makes a new view per call, which is what lets CountingPieces tell two reads of one stream
    // from reads of two streams.
    context.pieces = [](ZVTorrent* t, ZVStreamEncrypter* e) {
        Transfer& tr = Transfer::of(t);
        {
            boost::mutex::scoped_lock l(tr.lock);
            tr.encrypterGiven.push_back(e != nullptr);
        }
        return boost::shared_ptr<ZVMediaPieceSource>(new CountingPieces(tr));
    };
    context.packageOpened = [](ZVTorrent* t) {
        Transfer& tr = Transfer::of(t);
        boost::mutex::scoped_lock l(tr.lock);
        ++tr.opened;
    };
    holder.run([this, requestTimeoutMs] {
        // Port 0 lets the system choose a free port, so tests can run side by side; the number is
        // read back once the socket exists.
        m_sniffer.reset(new ZVSnifferServer(*holder.core, zvtest::loopback(0)));
        boost::shared_ptr<ZVHttpServerListener> owner(services);
        m_server.reset(new ZVHttpServer(*holder.core, owner, m_sniffer.get(), ZVHttpServer::RETRY_DELAY_MS,
                                        requestTimeoutMs));
        boost::shared_ptr<ZVHttpStreamServices> streams(services);
        ZVNetCore& core = *holder.core;
        ZVHttpServer* server = m_server.get();
        // The routes the engine's owner adds later: start the stream
        // directly, or take the request and hand the stream over by id.
        m_server->addHandler([streams, &core, server](boost::shared_ptr<ZVHttpReq>& req) {
            if (req->url == "/later") {
                // The id and hash are copied out because the scheduled call runs after this
                // handler has returned, and finds the request again by id.
                const unsigned long long id = req->id;
                const std::string hash = req->lookupParamStr("handover");
                core.sched([server, id, hash] { server->sendHttpStream(id, hash, ""); }, 0u, server);
                return true;
            }
            if (req->url == "/flvPseudoStream") {
                req->startStream(core, streams, ZVHttpTransferStream::ZV_STREAM_FLV, "", "");
                return true;
            }
            // Compares the first seven characters only, so any path that begins with /stream
            // matches, with or without a hash and name behind it.
            if (req->url.compare(0, 7, "/stream") == 0) {
                req->startStream(core, streams, ZVHttpTransferStream::ZV_STREAM_FILE, "", "");
                return true;
            }
            return false;
        });
        port = m_sniffer->getPort();
    });
}

Fixture::~Fixture()
{
    // The piece threads use the server through give(), so they must end before it is reset. The
    // server in turn was given the sniffer's pointer and goes before it.
    join();
    holder.run([this] {
        m_server.reset();
        m_sniffer.reset();
    });
    // What the server handed to deleteLater goes now, while the transfers
    // its streams read from are still here.
    holder.run([] {});
    holder.core->stopPolling();
}

Transfer& Fixture::add(const std::string& bytes, unsigned char seed)
{
    boost::mutex::scoped_lock l(m_transfersLock);
    m_transfers.push_back(boost::make_shared<Transfer>(bytes, seed));
    // The reference stays good while more transfers are added, since the vector moves shared
    // pointers and not the transfers. Two transfers with the same seed would share a hash, and
    // lookups would find only the first.
    return *m_transfers.back();
}

void Fixture::give(Transfer& t, uint32_t piece)
{
    t.source.give(piece);
    ZVHttpServer* server = m_server.get();
    // Scheduled after the piece is stored, so a stream woken by the notice finds it there. The
    // transfer is captured by reference and must still exist when the notice runs.
    holder.core->schedImmediate([server, &t, piece] { server->notifyStreams(*t.ptr(), piece); }, nullptr);
}

void Fixture::giveAll(Transfer& t)
{
    for (uint32_t p = 0; p < t.source.pieceCount(); ++p)
        give(t, p);
}

void Fixture::trickle(Transfer& t, unsigned seed, unsigned gapMs, size_t afterStarts)
{
    std::vector<uint32_t> order;
    for (uint32_t p = 0; p < t.source.pieceCount(); ++p)
        order.push_back(p);
    std::mt19937 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    // With afterStarts at 0 the wait is over at once. The order is copied into the thread, as the
    // local vector is gone when trickle() returns.
    m_threads.push_back(boost::make_shared<boost::thread>([this, &t, order, gapMs, afterStarts] {
        // Should the streams never begin, the pieces still come and the
        // test's own checks say what went wrong.
        zvtest::pollUntil([&] { return t.source.sequentialStarts().size() >= afterStarts; }, 60000);
        for (uint32_t p : order) {
            // Arrivals spread over time, as a swarm delivers them.
            boost::this_thread::sleep(boost::posix_time::milliseconds(gapMs));
            give(t, p);
        }
    }));
}

void Fixture::join()
{
    for (const boost::shared_ptr<boost::thread>& th : m_threads)
        th->join();
    // Emptied so that the destructor can call join() again after a test already has.
    m_threads.clear();
}

std::string Fixture::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

Reply Fixture::curl(const std::string& path, const std::string& args)
{
    // The -i option puts the head into the output, which parseReply() depends on. The path is
    // quoted for the shell but args is not, so args may hold several options. A transfer still
    // running after 30 seconds shows up as a nonzero exit.
    const zvtest::CommandResult r = zvtest::runCommand("curl -s -i --max-time 30 " + args + " '" + url(path) + "'");
    return parseReply(r.exitCode, r.out);
}

int Fixture::closings()
{
    boost::mutex::scoped_lock l(services->lock);
    return static_cast<int>(services->closed.size());
}

std::vector<ZVTorrent*> Fixture::closedWith()
{
    boost::mutex::scoped_lock l(services->lock);
    // Returns a copy made under the lock, so the caller can look at it while streams go on
    // closing.
    return services->closed;
}

std::vector<ZVTorrent*> Fixture::assigned()
{
    boost::mutex::scoped_lock l(services->lock);
    return services->assigned;
}

}  // namespace streamtest
