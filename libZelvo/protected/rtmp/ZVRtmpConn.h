#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/tuple/tuple.hpp>

#include "ZVAmf0.h"
#include "ZVByteRange.h"
#include "ZVResult.h"
#include "ZVRtmpMediaManager.h"
#include "ZVRtmpPacketParser.h"
#include "ZVRtmpPacketizer.h"
#include "ZVRtmpTorrentAccess.h"
#include "ZVRtmpUtil.h"
#include "ZVSocketStatus.h"
#include "ZVTcpSockListener.h"

class ZVBuf;
class ZVBufChain;
class ZVNetCore;
class ZVRtmpConnListener;
class ZVStreamEncrypter;
class ZVTcpSock;
class ZVTorrent;
class ZVTorrentHash;

// The delays of one connection; tests shorten them.
struct ZVRtmpConnTiming {
    ZVRtmpConnTiming() : handshakeMs(10000), connectMs(30000), assignRetryMs(2000), assignSeconds(60) {}
    // A handshake that has not completed by then closes the connection.
    unsigned int handshakeMs;
    // After the handshake, the player's "connect" must come within this
    // (the time an HTTP request of the local server gets to arrive).
    unsigned int connectMs;
    // Binding to the transfer is tried at once and then every assignRetryMs
    // while the seconds left (assignSeconds, 2 less per try) stay above 0.
    unsigned int assignRetryMs;
    int assignSeconds;
};

// One RTMP connection of the local server: handshake, commands, binding to
// the transfer it plays, the media manager and the paced sending of its
// messages. Owned through a shared pointer by the RTMP server until it is
// bound, then by the transfer. Everything runs on the core thread except
// what ZVRtmpServer::sendRtmpResponse posts here from the application.
class ZVRtmpConn : private boost::noncopyable {
public:
    // Where the connection is; the numbers appear in log lines.
    enum class State : uint32_t {
        Handshake = 1,     // waiting for C0 and C1
        Handshake2 = 2,    // S0, S1 and S2 sent, waiting for C2
        Connect = 7,       // waiting for "connect"
        Connected = 10,    // the connect answer was sent
        Stream = 11,       // "createStream" answered
        Binding = 12,      // binding to the transfer is under way
        Playing = 13,
        Paused = 14,
        Refusing = 20,     // the refusal is being written; nothing more is handled
        Closing = 21       // the holder has heard of the end and lets go of us later
    };
    static const char* stateName(State s);

    static constexpr unsigned int HANDSHAKE_SIZE = 1536;
    static constexpr unsigned int DIGEST_SIZE = 32;
    static constexpr unsigned int KEY_SERVER_SIZE = 68;
    // The open part of the server key: what the server digest of S1 is made with.
    static constexpr unsigned int KEY_SERVER_OPEN_SIZE = 36;
    // The server key of the published digest handshake.
    static const unsigned char KeyServer[KEY_SERVER_SIZE];
    // S1: one constant block, carrying a server digest, sent to every client.
    static const std::vector<unsigned char>& HandshakeServer();

    // Largest chunk size a peer may announce.
    static constexpr unsigned long MAX_CHUNK_SIZE = 0x7FFFFFFF;
    // Chunk size of the media, set when playing starts.
    static constexpr uint32_t PLAY_CHUNK_SIZE = 65536;
    // Playing positions beyond this are clamped (about 49 days).
    static constexpr double MAX_POSITION_MS = 4294967295.0;

    ZVRtmpConn(ZVNetCore& core, const boost::shared_ptr<ZVTcpSock>& sock,
               boost::shared_ptr<ZVRtmpConnListener>& listener, const boost::shared_ptr<ZVRtmpTorrentAccess>& access,
               const ZVRtmpConnTiming& timing = ZVRtmpConnTiming());
    ~ZVRtmpConn();

    // Arms the handshake time-out; the holder calls it once the connection is
    // in its set.
    void start();

    // Everything that arrives on the socket.
    ZVSocketStatus handle_read(ZVBufChain& in);

    // The application's answer to the package-URL request (core thread: the
    // server posts it here).
    void sendPackageUrlResponse(ZVResult result, const ZVTorrentHash& hash);

    // Called by the transfer that holds the connection.
    void notifyStream(uint32_t piece);
    void notifyEndPiece(uint32_t piece);
    void gotTracker();
    // Its player has nothing left to play until more pieces come (or, with
    // no media manager, nothing at all).
    bool waitingForPieces() const;
    // The stream it plays has ended (why, for the log): whatever is queued,
    // then the end of the stream (play complete, clear buffer,
    // "NetStream.Play.Stop"), and the connection closes once the socket has
    // written it. A player whose connect was not answered yet is refused.
    void endOfStream(const char* why);

    // The holder replaces the listener when it takes the connection over.
    void setListener(const boost::shared_ptr<ZVRtmpConnListener>& listener) { m_listener = listener; }
    const boost::shared_ptr<ZVRtmpConnListener>& getListener() const { return m_listener; }
    // Its transfer lets go of it: the media manager and the reads go, and
    // nothing of the transfer is used any more.
    void leaveTransfer();

    const boost::shared_ptr<ZVTorrentHash>& getHash() const { return m_hash; }
    ZVTorrent* getTransfer() const { return m_transfer; }
    State getState() const { return m_state; }
    const boost::shared_ptr<ZVTcpSock>& getSocket() const { return m_socket; }
    const std::string& getMimeType() const { return m_mimeType; }
    const ZVRtmpLiveStart& getLiveStart() const { return m_live; }
    bool hasMediaManager() const { return bool(m_manager); }

    static boost::shared_ptr<ZVBuf> sha256_hmac(const ZVByteRange& key, const ZVByteRange& data);

    // What the adapters forward (core thread).
    int onInvoke(const ZVAmf0::DataList& values);
    int onFlexMessage(const std::string& name, const ZVAmf0::DataList& values);
    void onPing(const ZVRtmp::Ping& ping);
    void onRtmpBytesRead(unsigned int count);
    void onChunkSize(unsigned long size);
    void onVideoData(const ZVRtmp::VideoData& message);
    void onAudioData(const ZVRtmp::AudioData& message);
    void onNotify(const ZVRtmp::Notify& message);
    void onFlvTags(const ZVRtmp::FlvTags& message);
    void onPacket(boost::shared_ptr<ZVBuf>& chunk);
    ZVSocketStatus onBytesSent(unsigned long sent, unsigned long queued);
    void onSocketClose();
    void tryAssignTorrent(int secondsLeft);
    void mediaInitialized();
    void mediaSend(const boost::shared_ptr<ZVRtmp::Object>& msg, const boost::posix_time::time_duration& offset);
    void mediaComplete();
    void mediaError();
    void mediaSeek(double ms);

private:
    void handle_handshake(ZVBufChain& in);
    void handle_handshake_2(ZVBufChain& in);
    void onHandshakeTimeout();
    void onConnectTimeout();

    int handleCommand(const ZVAmf0::DataList& values);
    int handleConnect(const ZVAmf0::DataList& values);
    int handleFlex(const std::string& name, const ZVAmf0::DataList& values);
    void handlePlay(const std::string& streamName, const ZVAmf0::DataPtr& start);

    // 1 when bound and the media manager created; 2 while no running,
    // unexpired transfer is found; -1 when it cannot bind.
    int assignTorrent();
    void scheduleAssign(int secondsLeft, unsigned int delayMs);

    void sendBWDone();
    void respPlay();
    void respPause(bool pause, boost::optional<double> time);
    void respSeek(double time);
    void handleSeek(double time);
    void sendComplete();
    void sendQueued(bool);

    boost::shared_ptr<ZVRtmp::Object> createResult(double transaction);
    boost::shared_ptr<ZVRtmp::Object> createStatus(const std::string& code, const std::string& details,
                                                   const std::string& description);
    boost::shared_ptr<ZVRtmp::Object> createStartedPlaying(const std::string& name);
    boost::shared_ptr<ZVRtmp::Object> createSeeking(unsigned int time, const std::string& name);
    void send(const boost::shared_ptr<ZVRtmp::Object>& msg);

    // Ends the connection: the listener's onClose, once. The caller touches
    // nothing of the connection afterwards.
    void close();
    // The same from the core's next turn, for ends that are noticed inside a
    // media manager's call, which must not see its owner vanish under it.
    void closeLater();
    // A refused connect: "_error" "NetConnection.Connect.Rejected" to the
    // player, then the socket closes once that has been written.
    void reject();
    // Writes out what is queued, hears no more from the player and ends
    // the connection once the socket has written it all.
    void closeWhenFlushed();

    // A playing position from the player, as a bounded number of
    // milliseconds; none when it is not a number at all.
    static boost::optional<double> position(const ZVAmf0::DataPtr& value);

    ZVNetCore& m_core;
    ZVTorrent* m_transfer;
    boost::shared_ptr<ZVTorrentHash> m_hash;
    boost::shared_ptr<ZVRtmpConnListener> m_listener;
    boost::shared_ptr<ZVRtmpPacketParser> m_reader;
    boost::shared_ptr<ZVTcpSock> m_socket;
    boost::shared_ptr<ZVRtmpPacketizer> m_writer;
    boost::shared_ptr<ZVRtmpMediaManager> m_manager;
    State m_state;
    boost::optional<double> m_objectEncoding;
    std::string m_streamName;
    std::string m_mimeType;
    std::string m_key;
    std::vector<char> m_streamKey;
    boost::shared_ptr<ZVStreamEncrypter> m_decrypter;
    std::vector<boost::tuple<boost::shared_ptr<ZVRtmp::Object>, boost::posix_time::time_duration> > m_sendQueue;
    boost::posix_time::ptime m_playStart;
    uint32_t m_buffer;
    ZVRtmpLiveStart m_live;

    boost::shared_ptr<ZVRtmpTorrentAccess> m_access;
    ZVRtmpConnTiming m_timing;
    // The transaction number of the player's connect, echoed by its answer.
    double m_connectTransaction;
    // The player's connect arrived (its answer may still wait for the application).
    bool m_connectSeen = false;
    bool finished() const { return m_state == State::Refusing || m_state == State::Closing; }
    void setState(State s);
};

// The adapters through which the socket, the chunk reader, the chunk writer
// and the media manager reach their connection; each forwards, nothing more.
// The socket, the reader, the writer and the manager own them.
class ZVRtmpConnSocketListener : public ZVTcpSockListener {
public:
    explicit ZVRtmpConnSocketListener(ZVRtmpConn& conn) : m_conn(conn) {}
    ZVSocketStatus onBytesSent(unsigned long sent, unsigned long queued) override
    {
        return m_conn.onBytesSent(sent, queued);
    }
    ZVSocketStatus onData(ZVBufChain& in) override { return m_conn.handle_read(in); }
    void onClose(ZVBufChain&, ZVResult, const std::string&) override { m_conn.onSocketClose(); }
    ZVRtmpConn& conn() const { return m_conn; }

private:
    ZVRtmpConn& m_conn;
};

class ZVRtmpConnPacketParserListener : public ZVRtmpPacketParserListener {
public:
    explicit ZVRtmpConnPacketParserListener(ZVRtmpConn& conn) : m_conn(conn) {}
    int onInvoke(const ZVAmf0::DataList& values) override { return m_conn.onInvoke(values); }
    int onFlexMessage(const std::string& name, const ZVAmf0::DataList& values) override
    {
        return m_conn.onFlexMessage(name, values);
    }
    void onPing(const ZVRtmp::Ping& ping) override { m_conn.onPing(ping); }
    void onRtmpBytesRead(unsigned int count) override { m_conn.onRtmpBytesRead(count); }
    void onChunkSize(unsigned long size) override { m_conn.onChunkSize(size); }
    void onVideoData(const ZVRtmp::VideoData& m) override { m_conn.onVideoData(m); }
    void onAudioData(const ZVRtmp::AudioData& m) override { m_conn.onAudioData(m); }
    void onNotify(const ZVRtmp::Notify& m) override { m_conn.onNotify(m); }
    void onFlvTags(const ZVRtmp::FlvTags& m) override { m_conn.onFlvTags(m); }

private:
    ZVRtmpConn& m_conn;
};

class ZVRtmpConnPacketizerListener : public ZVRtmpPacketizerListener {
public:
    explicit ZVRtmpConnPacketizerListener(ZVRtmpConn& conn) : m_conn(conn) {}
    void onPacket(boost::shared_ptr<ZVBuf>& chunk) override { m_conn.onPacket(chunk); }

private:
    ZVRtmpConn& m_conn;
};

class ZVRtmpConnMediaManagerListener : public ZVRtmpMediaManagerListener {
public:
    explicit ZVRtmpConnMediaManagerListener(ZVRtmpConn& conn) : m_conn(conn) {}
    void onInitialized() override { m_conn.mediaInitialized(); }
    void sendBWDone() override { m_conn.mediaInitialized(); }
    void send(const boost::shared_ptr<ZVRtmp::Object>& msg, const boost::posix_time::time_duration& offset) override
    {
        m_conn.mediaSend(msg, offset);
    }
    void sendComplete() override { m_conn.mediaComplete(); }
    void onError() override { m_conn.mediaError(); }
    void onSeek(double ms) override { m_conn.mediaSeek(ms); }

private:
    ZVRtmpConn& m_conn;
};

// One binding attempt, run on the core under the connection as tag; the
// connection's destructor removes it.
class ZVRtmpConnTryAssignTorrent {
public:
    ZVRtmpConnTryAssignTorrent(ZVRtmpConn& conn, int secondsLeft) : m_conn(&conn), m_secondsLeft(secondsLeft) {}
    void operator()() { m_conn->tryAssignTorrent(m_secondsLeft); }

private:
    ZVRtmpConn* m_conn;
    int m_secondsLeft;
};
