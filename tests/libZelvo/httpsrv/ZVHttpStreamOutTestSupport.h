#pragma once

// The local HTTP server on 127.0.0.1 with a test route that starts transfer
// streams ("/stream..." a file stream, "/flvPseudoStream" the FLV one), the
// engine side faked: transfers whose pieces arrive when the test gives them
// (read on a disk thread of their own), the key and expiry checks, and
// records of every lookup, assignment, close and read in flight.

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVHttpReq.h"
#include "ZVHttpServer.h"
#include "ZVHttpServerListener.h"
#include "ZVHttpStreamOut.h"
#include "ZVHttpStreamServices.h"
#include "ZVMediaManagerTestSupport.h"
#include "ZVSnifferServer.h"
#include "ZVSockTestUtil.h"
#include "ZVStreamEncrypter.h"
#include "ZVStreamTransfer.h"
#include "ZVTestCommand.h"
#include "ZVTorrentHash.h"

namespace streamtest {

// One fake transfer; the stream passes its address on and asks its
// streams view the transfer checks (expiry, cipher, key, live).
struct Transfer : public ZVStreamTransfer {
    Transfer(const std::string& data, unsigned char seed) : bytes(data), source(data)
    {
        unsigned char h[ZVTorrentHash::SIZE];
        for (unsigned i = 0; i < ZVTorrentHash::SIZE; ++i)
            h[i] = static_cast<unsigned char>(seed + i * 7);
        hash = ZVTorrentHash(h);
    }
    ZVTorrent* ptr() { return reinterpret_cast<ZVTorrent*>(this); }
    static Transfer& of(ZVTorrent* t) { return *reinterpret_cast<Transfer*>(t); }
    // The streams view of a handle the fake owner gave out.
    static ZVStreamTransfer* streams(ZVTorrent* t) { return &of(t); }

    ZVStorage* getStorage() const override { return nullptr; }
    ZVStorageManager* getStorageManager() const override { return nullptr; }
    void setSequentialStart(unsigned long long, bool) override {}
    int64_t getLastPlayTime() const override { return lastPlayTime; }
    bool getStorageFlag() const override { return encrypted; }
    std::vector<char> getEncStart() const override { return std::vector<char>(16, 7); }
    ZVResult checkKey(ZVStreamEncrypter* e) const override;
    unsigned long long getTotalSize() const override { return bytes.size(); }
    bool isLive() const override { return live; }
    void notifyStreamedPackageOpen() override {}
    ZVResult addConn(const boost::shared_ptr<ZVTransferViewer>&) override { return ZV_FAILURE; }
    void viewerClosing(ZVRtmpConn&) override {}
    void viewerClosed(ZVRtmpConn&) override {}
    std::string path(const std::string& name = "") const
    {
        return "/stream/" + hash.longHex() + (name.empty() ? "" : "/" + name);
    }

    std::string bytes;
    mediatest::FakeSource source;
    ZVTorrentHash hash;
    std::atomic<bool> visible{true};
    // Lookups after which the transfer becomes visible (0: from the start).
    std::atomic<int> visibleAfter{0};
    // Read on the core thread while requests run; the test sets them
    // between requests.
    std::atomic<int64_t> lastPlayTime{0};
    std::atomic<bool> encrypted{false};
    std::atomic<bool> packageKeyFits{true};  // checkKey without a stream key
    std::atomic<bool> live{false};
    std::vector<char> key;                   // the stream key; set before the first request

    int lookupCount()
    {
        boost::mutex::scoped_lock l(lock);
        return lookups;
    }

    boost::mutex lock;
    int lookups = 0;
    int inFlight = 0;
    int maxInFlight = 0;           // over all streams of the transfer
    int reads = 0;
    int opened = 0;
    std::vector<bool> encrypterGiven;  // per stream source made
};

// A stream's view of its transfer's pieces; counts the reads in flight.
class CountingPieces : public ZVMediaPieceSource {
public:
    explicit CountingPieces(Transfer& t) : m_t(t) {}
    uint64_t fileLength() override { return m_t.source.fileLength(); }
    uint32_t pieceForOffset(uint64_t offset) override { return m_t.source.pieceForOffset(offset); }
    uint64_t pieceOffset(uint32_t piece) override { return m_t.source.pieceOffset(piece); }
    uint32_t pieceLength(uint32_t piece) override { return m_t.source.pieceLength(piece); }
    bool hasPiece(uint32_t piece) override { return m_t.source.hasPiece(piece); }
    void setSequentialStart(uint64_t offset, bool burst) override { m_t.source.setSequentialStart(offset, burst); }
    void read(uint32_t piece, uint32_t begin, uint32_t length, void* tag, ReadDone const& done) override;
    bool readsAcrossPieces() override { return m_t.source.readsAcrossPieces(); }
    void cancelReads(void* tag) override { m_t.source.cancelReads(tag); }

private:
    void finished(ReadDone done, ZVResult r, boost::shared_ptr<ZVBuf> const& buf);

    Transfer& m_t;
    boost::mutex m_lock;
    int m_inFlight = 0;
};

struct Reply {
    int exit = -1;
    std::string status;                         // the status line
    std::vector<std::string> names;             // header names in order
    std::map<std::string, std::string> headers;
    std::string body;
    std::string header(const std::string& name) const
    {
        std::map<std::string, std::string>::const_iterator it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};
Reply parseReply(int exit, const std::string& raw);

// The server, its fake owner and the transfers.
class Fixture {
public:
    // requestTimeoutMs: how long a connection may wait for a request.
    explicit Fixture(unsigned requestTimeoutMs = ZVHttpServer::REQUEST_TIMEOUT_MS);
    ~Fixture();

    Transfer& add(const std::string& bytes, unsigned char seed);
    // Gives the piece and tells the server's streams, as storage does.
    void give(Transfer& t, uint32_t piece);
    void giveAll(Transfer& t);
    // Gives every piece in a random order, a few milliseconds apart, on a
    // thread of its own; join() waits for the last. With afterStarts, the
    // first piece comes once the download was pointed that many times (the
    // streams have begun, so they find their pieces missing).
    void trickle(Transfer& t, unsigned seed, unsigned gapMs, size_t afterStarts = 0);
    void join();

    // curl against the server: the reply with its head parsed.
    Reply curl(const std::string& path, const std::string& args = "");
    std::string url(const std::string& path) const;

    // Streams that ended (onClosingStream) and what they were told.
    int closings();
    std::vector<ZVTorrent*> closedWith();
    std::vector<ZVTorrent*> assigned();

    ZVHttpStreamOutContext context;
    zvtest::CoreHolder holder;
    unsigned short port = 0;

    class Services;
    boost::shared_ptr<Services> services;

private:
    boost::scoped_ptr<ZVSnifferServer> m_sniffer;
    boost::scoped_ptr<ZVHttpServer> m_server;
    boost::mutex m_transfersLock;  // the test adds while the core looks up
    std::vector<boost::shared_ptr<Transfer> > m_transfers;
    std::vector<boost::shared_ptr<boost::thread> > m_threads;
};

}  // namespace streamtest
