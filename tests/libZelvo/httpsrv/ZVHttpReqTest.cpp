/*
 * Drives one HTTP request object with no socket or engine behind it and checks what it writes and
 * when it ends. Tests build a ReqFixture, start an answer through respond, startStream or
 * sendStream, then play the connection's part by reporting progress through onBytesSent. Whatever
 * the request writes lands in a recording listener, first as queued and, after a flush, as sent.
 * The fake transfer stream and the fake relay keep the listener they are given, so a test can
 * speak in their place. Completion is a count, so ending twice shows up as 2.
 */
#include "ZVHttpReq.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZVBuf.h"
#include "ZVHttpReqListener.h"
#include "ZVHttpStreamServices.h"
#include "ZVStream.h"
#include "ZVUtil.h"

namespace ZV_UNIT_ID {

namespace {

// Stands in for the connection: what was queued, what was flushed, and the
// completion the request reports.
class ConnRec : public ZVHttpReqListener {
public:
    void onReqDone(bool close) override
    {
        ++done;
        closed = close;
    }
    void onSendData(const std::vector<char>& bytes) override { queued.append(bytes.begin(), bytes.end()); }
    void onSendData(const boost::shared_ptr<ZVBuf>& buf) override { queued += ZVUtil_toStr(*buf); }
    // Bytes move from queued to sent only here, so a check on sent also proves that the request
    // flushed and did not merely queue.
    void onFlushData() override
    {
        sent += queued;
        queued.clear();
        ++flushes;
    }
    unsigned long onDataQueued() override { return queued.size(); }
    boost::shared_ptr<ZVHttpReqListener> clone() const override { return boost::shared_ptr<ZVHttpReqListener>(); }
    void updateLastStreamClose() override { ++streamCloses; }

    std::string queued, sent;
    int done = 0, flushes = 0, streamCloses = 0;
    bool closed = false;
};

// Only compared, never used: transfers are opaque to the HTTP side.
ZVTorrent* torrentAt(int i)
{
    // Static storage keeps each address the same from call to call, so two lookups of one index
    // compare equal and indexes 0 and 1 always differ. There are two slots, so i must be 0 or 1.
    alignas(64) static char storage[2][64];
    return reinterpret_cast<ZVTorrent*>(storage[i]);
}

class FakeStream : public ZVHttpTransferStream {
public:
    FakeStream(ZVTorrent* t, const boost::shared_ptr<ZVHttpStreamOutListener>& l) : torrent(t), listener(l) {}
    // Destruction is announced to the listener. The tests rely on this reaching
    // FakeServices::onClosingStream: a raised closings count is how they see that the request let
    // its stream go.
    ~FakeStream() override { listener->onClosing(*this, torrent); }
    // Ends only when both conditions hold: with finished set, 2 bytes still queued give false, and
    // the next call with 0 gives true.
    bool onBytesSent(unsigned int queued) override { return queued == 0 && finished; }
    void notifyPieceSaved(unsigned int piece) override { pieces.push_back(piece); }
    ZVTorrent* getTorrent() const override { return torrent; }

    ZVTorrent* torrent;
    boost::shared_ptr<ZVHttpStreamOutListener> listener;
    std::vector<unsigned int> pieces;
    bool finished = false;
};

// Makes the streams for the request, or fails to on demand. Every hash resolves to torrentAt(0),
// which leaves torrentAt(1) free to play a transfer the request has nothing to do with.
class FakeServices : public ZVHttpStreamServices {
public:
    ZVTorrent* onTorrentLookup(const ZVTorrentHash&) override { return torrentAt(0); }
    void onAssignTorrent(ZVHttpTransferStream*, ZVTorrent*) override {}
    void onClosingStream(ZVHttpTransferStream&, ZVTorrent*) override { ++closings; }
    boost::shared_ptr<ZVHttpTransferStream> createStream(int type, const std::string& url,
                                                         const std::map<std::string, std::string>&,
                                                         const std::map<std::string, std::string>&, ZVNetCore&,
                                                         const boost::shared_ptr<ZVHttpStreamOutListener>& l,
                                                         const std::string& hash, const std::string&) override
    {
        // Recorded before mode is looked at, so the arguments can be read even when no stream
        // comes of the call.
        seenType = type;
        seenUrl = url;
        seenHash = hash;
        if (mode == "throw")
            throw std::runtime_error("bad range");
        if (mode == "null")
            return boost::shared_ptr<ZVHttpTransferStream>();
        // The returned pointer owns the stream and last only observes it. Once the request has
        // released the stream, last dangles and must not be followed.
        last = new FakeStream(torrentAt(0), l);
        return boost::shared_ptr<ZVHttpTransferStream>(last);
    }

    std::string mode;
    int seenType = -1;
    std::string seenUrl, seenHash;
    FakeStream* last = nullptr;
    int closings = 0;
};

struct ReqFixture {
    explicit ReqFixture(const std::map<std::string, std::string>& params = {})
        : conn(new ConnRec()), services(new FakeServices())
    {
        // Shares ownership with conn, so the recorder can still be read after a test has reset
        // req.
        boost::shared_ptr<ZVHttpReqListener> l(conn);
        req.reset(new ZVHttpReq("GET", "/stream/x", params, {{"Range", "bytes=1-"}}, {},
                                boost::asio::ip::tcp::endpoint(), 7, l));
    }
    // The net core is never touched by the fake services.
    ZVNetCore& noCore() { return *reinterpret_cast<ZVNetCore*>(this); }

    // Members are destroyed in reverse order: the fixture drops its request first, while its
    // services and recorder still exist to receive the closing calls.
    boost::shared_ptr<ConnRec> conn;
    boost::shared_ptr<FakeServices> services;
    boost::shared_ptr<ZVHttpReq> req;
};

// The header run that follows the status line in each expected answer. It stops right before the
// content type's value, which each case appends.
const char HEAD[] = "Cache-Control: max-age=0\r\nConnection: close\r\nContent-Type: ";

} // namespace

TEST(ZVHttpReqTest, RespondWritesTheWholeAnswer)
{
    struct Case {
        unsigned int status;
        const char* type;
        std::string body;
        std::string want;
    };
    // A body adds a Content-Length line, 5 for "hello", while an empty body leaves that line out
    // altogether. Status 302 has no phrase of its own and is written as "Unknown".
    const Case cases[] = {
        {200, "text/html", "hello", "HTTP/1.1 200 OK\r\n" + std::string(HEAD) + "text/html\r\nContent-Length: 5\r\n\r\nhello"},
        {400, "text/plain", "", "HTTP/1.1 400 Bad request\r\n" + std::string(HEAD) + "text/plain\r\n\r\n"},
        {404, "text/plain", "abc", "HTTP/1.1 404 Not Found\r\n" + std::string(HEAD) + "text/plain\r\nContent-Length: 3\r\n\r\nabc"},
        {302, "text/plain", "", "HTTP/1.1 302 Unknown\r\n" + std::string(HEAD) + "text/plain\r\n\r\n"},
        {403, "text/plain", "", "HTTP/1.1 403 Forbidden\r\n" + std::string(HEAD) + "text/plain\r\n\r\n"},
        {416, "text/plain", "", "HTTP/1.1 416 Requested Range Not Satisfiable\r\n" + std::string(HEAD) + "text/plain\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ReqFixture f;
        f.req->respond(c.status, c.type, ZVUtil_makeVector(c.body));
        EXPECT_EQ(c.want, f.conn->sent);
        EXPECT_TRUE(f.conn->queued.empty());
        // The state changes as soon as the answer is written. Completion is separate and waits for
        // onBytesSent, whose second argument is what is still unsent: 5 left continues, 0 left
        // stops.
        EXPECT_EQ(ZVHttpReq::State::Answered, f.req->state());
        // Done once everything has left the socket, and only then.
        EXPECT_EQ(ZV_SOCKET_CONTINUE, f.req->onBytesSent(10, 5));
        EXPECT_EQ(0, f.conn->done);
        EXPECT_EQ(ZV_SOCKET_STOP, f.req->onBytesSent(5, 0));
        EXPECT_EQ(1, f.conn->done);
        EXPECT_TRUE(f.conn->closed);
    }
}

TEST(ZVHttpReqTest, ParameterLookup)
{
    ReqFixture f({{"flag", ""}, {"k", "v"}});
    // The first half of the pair tells a parameter given without a value from one that is absent.
    // lookupParamStr returns only the string, so an absent name reads as empty there.
    EXPECT_EQ(std::make_pair(true, std::string()), f.req->lookupParam("flag"));
    EXPECT_EQ(std::make_pair(true, std::string("v")), f.req->lookupParam("k"));
    EXPECT_EQ(std::make_pair(false, std::string()), f.req->lookupParam("absent"));
    EXPECT_EQ("", f.req->lookupParamStr("absent"));
    EXPECT_EQ("v", f.req->lookupParamStr("k"));
}

TEST(ZVHttpReqTest, TransferStreamIsMadeByTheServicesAndFollowedToItsEnd)
{
    ReqFixture f;
    f.req->startStream(f.noCore(), f.services, ZVHttpTransferStream::ZV_STREAM_FLV, "hash", "key");
    ASSERT_TRUE(f.services->last);
    EXPECT_EQ(1, f.services->seenType);
    EXPECT_EQ("/stream/x", f.services->seenUrl);
    EXPECT_EQ("hash", f.services->seenHash);
    // Making the stream writes nothing by itself; status line and headers are left to the stream.
    EXPECT_TRUE(f.conn->sent.empty());

    // Null asks whether there is any transfer stream at all, while a real pointer must match the
    // stream's own transfer. notifyStream filters the same way: piece 3 of the other transfer is
    // dropped and piece 4 arrives.
    EXPECT_TRUE(f.req->hasStream(nullptr));
    EXPECT_TRUE(f.req->hasStream(torrentAt(0)));
    EXPECT_FALSE(f.req->hasStream(torrentAt(1)));
    f.req->notifyStream(*torrentAt(1), 3);
    f.req->notifyStream(*torrentAt(0), 4);
    EXPECT_EQ(std::vector<unsigned int>{4}, f.services->last->pieces);

    // The stream writes through its adapter.
    f.services->last->listener->onPut(ZVUtil_makeVector("head"));
    // onPut only queues, and this flush sends both parts in the order they were written.
    f.services->last->listener->onPutFlush("body");
    EXPECT_EQ("headbody", f.conn->sent);
    // An empty queue alone does not end a streamed answer, since the stream may have more to
    // write. The request stops only when the stream says so, here after finished is set and the
    // last 2 bytes have gone.
    EXPECT_EQ(ZV_SOCKET_CONTINUE, f.req->onBytesSent(8, 0));
    f.services->last->finished = true;
    EXPECT_EQ(ZV_SOCKET_CONTINUE, f.req->onBytesSent(8, 2));
    EXPECT_EQ(0, f.conn->done);
    EXPECT_EQ(ZV_SOCKET_STOP, f.req->onBytesSent(2, 0));
    EXPECT_EQ(1, f.conn->done);

    // Destroyed with its stream still attached: the server learns when
    // streaming last ended.
    f.req.reset();
    EXPECT_EQ(1, f.conn->streamCloses);
    EXPECT_EQ(1, f.services->closings);
}

TEST(ZVHttpReqTest, StreamThatAnswersWithAnErrorIsReleasedAndLeavesNoStreamEnd)
{
    ReqFixture f;
    f.req->startStream(f.noCore(), f.services, ZVHttpTransferStream::ZV_STREAM_FILE, "", "");
    ASSERT_TRUE(f.services->last);
    // As a stream does when its transfer is not found: the body is its own.
    f.services->last->listener->onRespond(404, "text/plain", ZVUtil_makeVector("not found"));
    // The stream was released while the request itself lives on. Its later destruction therefore
    // finds no stream attached, and streamCloses stays 0, unlike in the test above.
    EXPECT_FALSE(f.req->hasStream(nullptr));
    EXPECT_EQ(1, f.services->closings);
    EXPECT_NE(std::string::npos, f.conn->sent.find("404 Not Found"));
    EXPECT_NE(std::string::npos, f.conn->sent.find("\r\n\r\nnot found"));
    f.req.reset();
    EXPECT_EQ(0, f.conn->streamCloses);
}

TEST(ZVHttpReqTest, StreamsThatCannotBeMadeAreAnswered)
{
    struct Case {
        const char* mode;
        int type;
        std::string want;
    };
    // A throw and a null result both become a 404, while type 2 is answered with a 500.
    const Case cases[] = {
        {"throw", 0, "HTTP/1.1 404 Not Found\r\n"},
        {"null", 1, "HTTP/1.1 404 Not Found\r\n"},
        {"", 2, "HTTP/1.1 500 Internal error\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ReqFixture f;
        f.services->mode = c.mode;
        f.req->startStream(f.noCore(), f.services, static_cast<ZVHttpReq::StreamType>(c.type), "", "");
        // Position 0 means the status line opens the output, so nothing was written ahead of the
        // error.
        EXPECT_EQ(0u, f.conn->sent.find(c.want));
        EXPECT_FALSE(f.req->hasStream(nullptr));
        EXPECT_EQ(ZVHttpReq::State::Answered, f.req->state());
        // The 404 body is a fixed text: the thrown message, "bad range", is not what the client
        // reads first.
        if (c.type != 2) {
            EXPECT_NE(std::string::npos, f.conn->sent.find("\r\n\r\nZVHttpStreamOut: bad request"));
        }
    }
}

namespace {

class FakeRelay : public ZVStream {
public:
    void start(const std::map<std::string, std::string>& headers) override { started = headers; }
    // Like FakeStream, it ends only once ending is set and nothing is queued; until then it
    // returns 1 to keep going.
    int notifyBytesSent(uint32_t queued) override { return queued == 0 && ending ? ZV_STREAM_ENDED : 1; }
    void registerListener(boost::shared_ptr<ZVStreamListener>& l) override { listener = l; }

    std::map<std::string, std::string> started;
    boost::shared_ptr<ZVStreamListener> listener;
    bool ending = false;
};

} // namespace

TEST(ZVHttpReqTest, RelayedStreamDrivesTheAnswer)
{
    ReqFixture f;
    boost::shared_ptr<FakeRelay> relay(new FakeRelay());
    boost::shared_ptr<ZVStream> s(relay);
    // Registers a listener with the relay and starts it with the request's own headers, which is
    // why the fixture's Range value turns up there.
    f.req->sendStream(s);
    EXPECT_EQ("bytes=1-", relay->started["Range"]);
    relay->listener->onSendData(boost::shared_ptr<ZVBuf>(new ZVBuf("relay", 5)));
    EXPECT_EQ("relay", f.conn->sent);
    // A relayed stream is not a transfer stream.
    EXPECT_FALSE(f.req->hasStream(nullptr));
    // Nothing is queued, yet the request continues because the relay has not ended. After ending
    // is set, a report of 0 bytes sent is enough to stop it.
    EXPECT_EQ(ZV_SOCKET_CONTINUE, f.req->onBytesSent(5, 0));
    relay->ending = true;
    EXPECT_EQ(ZV_SOCKET_STOP, f.req->onBytesSent(0, 0));
    EXPECT_EQ(1, f.conn->done);

    // A relay that ends by closing completes the request too.
    ReqFixture g;
    boost::shared_ptr<FakeRelay> closing(new FakeRelay());
    boost::shared_ptr<ZVStream> cs(closing);
    g.req->sendStream(cs);
    closing->listener->onClose();
    EXPECT_EQ(1, g.conn->done);
    EXPECT_TRUE(g.conn->closed);
    // Its listener outlives the request harmlessly.
    boost::shared_ptr<ZVStreamListener> kept = closing->listener;
    // kept holds the listener alive past the request. Both late calls must then find no request to
    // act on, so done stays at 1 from the earlier close.
    g.req.reset();
    kept->onSendData(boost::shared_ptr<ZVBuf>(new ZVBuf("late", 4)));
    kept->onClose();
    EXPECT_EQ(1, g.conn->done);
}

TEST(ZVHttpReqTest, EndsOnceAndSendsNothingAfterItsEnd)
{
    // A kept connection serves its next request after the end: whatever the
    // ended request still sent would reach that client as its answer.
    struct Case {
        const char* name;
        // Brings the request to its end by one route. The loop below then tries the other routes
        // on the same request.
        std::function<void(ReqFixture&)> end;
        bool closesConnection;
    };
    const Case cases[] = {
        {"kept answer written",
         [](ReqFixture& f) {
             // Both flags are set before the answer is written. The request still completes, but
             // onBytesSent returns continue and the connection is not asked to close.
             f.req->keepAlive = true;
             f.req->keepAfterAnswer = true;
             f.req->respond(200, "text/plain", ZVUtil_makeVector("ok"));
             EXPECT_EQ(ZV_SOCKET_CONTINUE, f.req->onBytesSent(100, 0));
         },
         false},
        {"answer written",
         [](ReqFixture& f) {
             f.req->respond(200, "text/plain", ZVUtil_makeVector("ok"));
             EXPECT_EQ(ZV_SOCKET_STOP, f.req->onBytesSent(100, 0));
         },
         true},
        {"stream gave up",
         [](ReqFixture& f) {
             f.req->startStream(f.noCore(), f.services, ZVHttpTransferStream::ZV_STREAM_FILE, "", "");
             f.services->last->listener->onAbort();
         },
         true},
        {"its transfer stops",
         [](ReqFixture& f) {
             f.req->startStream(f.noCore(), f.services, ZVHttpTransferStream::ZV_STREAM_FILE, "", "");
             f.req->endStream();
             // The stream let go of its transfer at once.
             EXPECT_EQ(1, f.services->closings);
             EXPECT_FALSE(f.req->hasStream(nullptr));
         },
         true},
        {"relay closed",
         [](ReqFixture& f) {
             boost::shared_ptr<FakeRelay> relay(new FakeRelay());
             boost::shared_ptr<ZVStream> s(relay);
             f.req->sendStream(s);
             relay->listener->onClose();
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReqFixture f;
        c.end(f);
        EXPECT_EQ(1, f.conn->done);
        EXPECT_EQ(c.closesConnection, f.conn->closed);
        // Closing describes the request, not the connection: the kept case reaches it too, with
        // closed still false.
        EXPECT_EQ(ZVHttpReq::State::Closing, f.req->state());
        EXPECT_TRUE(f.req->answered());
        // Queued bytes are included so that late output left unflushed would also be noticed.
        const std::string before = f.conn->sent + f.conn->queued;
        // Every later way to end or to answer it.
        f.req->onBytesSent(0, 0);
        f.req->abortStream();
        f.req->endStream();
        f.req->onRelayClose();
        f.req->respond(500, "text/plain", ZVUtil_makeVector("late"));
        f.req->put(ZVUtil_makeVector("late"));
        f.req->putFlush(boost::shared_ptr<ZVBuf>(new ZVBuf("late", 4)));
        f.req->onRelayData(boost::shared_ptr<ZVBuf>(new ZVBuf("late", 4)));
        EXPECT_EQ(1, f.conn->done);
        EXPECT_EQ(before, f.conn->sent + f.conn->queued);
    }
}

}  // namespace ZV_UNIT_ID
