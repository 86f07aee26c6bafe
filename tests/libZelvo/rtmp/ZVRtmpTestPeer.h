/*
 * Blocking test plumbing built on two callbacks: the chunk parser hands decoded messages to a
 * listener, and the packetizer hands finished chunks to a sink that appends them to a string. The
 * server joins both on one thread. Received bytes go into the parser, its onInvoke queues replies
 * in a chunk collector, and serve() writes the collected bytes to the socket after each parse.
 * Call listen() first, then start the player with port(), then call serve().
 */
#pragma once

// Test helpers for the RTMP wire formats: a recording chunk-reader listener,
// a chunk collector, a child process, a throw-away directory with ffmpeg-made
// media, and a one-connection RTMP server on 127.0.0.1 that real players
// (ffmpeg, ffprobe, rtmpdump) connect to.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "ZVAmf0.h"
#include "ZVBufChain.h"
#include "ZVRtmpPacketParser.h"
#include "ZVRtmpPacketizer.h"
#include "ZVResultException.h"
#include "ZVRtmpUtil.h"
#include "ZVTestCommand.h"

// Keeps a copy of what the parser reports, in arrival order per message kind. Set `parser` before
// feeding data in which the peer changes its chunk size, because only then does the new size reach
// the parser.
class ZVRtmpTestRecorder : public ZVRtmpPacketParserListener {
public:
    ZVRtmpTestRecorder() : stopOnInvoke(false), parser(0) {}

    int onInvoke(const ZVAmf0::DataList& values) override
    {
        invokes.push_back(values);
        // The values are recorded whichever result is returned.
        return stopOnInvoke ? 1 : 0;
    }
    int onFlexMessage(const std::string& action, const ZVAmf0::DataList& arguments) override
    {
        flex.push_back(std::make_pair(action, arguments));
        return 0;
    }
    void onPing(const ZVRtmp::Ping& p) override { pings.push_back(p.values); }
    void onChunkSize(unsigned long size) override
    {
        chunkSizes.push_back(size);
        // A Set Chunk Size message governs the chunks that follow it, so the parser has to switch
        // before it reads on; with a stale size it would look for chunk headers in the wrong
        // places.
        if (parser)
            parser->chunkSize = static_cast<uint32_t>(size);
    }
    void onVideoData(const ZVRtmp::VideoData& v) override
    {
        // Copying by length keeps zero bytes in the payload and makes the record independent of
        // the message's buffer.
        video.push_back(std::make_pair(v.timestamp, std::string(v.body.data, v.body.length)));
    }
    void onAudioData(const ZVRtmp::AudioData& a) override
    {
        audio.push_back(std::make_pair(a.timestamp, std::string(a.body.data, a.body.length)));
    }

    bool stopOnInvoke;
    ZVRtmpPacketParser* parser;   // chunk sizes announced by the peer go here
    std::vector<ZVAmf0::DataList> invokes;
    std::vector<std::pair<std::string, ZVAmf0::DataList> > flex;
    std::vector<std::vector<uint32_t> > pings;
    std::vector<unsigned long> chunkSizes;
    std::vector<std::pair<int32_t, std::string> > video;
    std::vector<std::pair<int32_t, std::string> > audio;
};

// Holds only a reference to the output string, so that string must outlive the sink.
class ZVRtmpTestChunkSink : public ZVRtmpPacketizerListener {
public:
    explicit ZVRtmpTestChunkSink(std::string& out) : m_out(out) {}
    void onPacket(boost::shared_ptr<ZVBuf>& chunk) override
    {
        m_out.append(chunk->data, chunk->length);
        ++chunks;
    }
    unsigned int chunks = 0;

private:
    std::string& m_out;
};

// A packetizer whose chunks pile up in `bytes`.
struct ZVRtmpTestChunkCollector {
    ZVRtmpTestChunkCollector()
        : sink(boost::make_shared<ZVRtmpTestChunkSink>(bytes)), packetizer(sink)
    {
    }
    // The message length is computed from the encoded values up front, so callers pass only the
    // values, the chunk stream and the message stream.
    void sendInvoke(const ZVAmf0::DataList& values, unsigned char chunkStream, uint32_t streamId)
    {
        packetizer.send(boost::make_shared<ZVRtmp::Invoke>(chunkStream, 0, false, ZVRtmpUtil_length(values),
                                                           streamId, values));
    }

    // Declared before `sink` and `packetizer` so that it is built first and destroyed last; the
    // sink writes into it by reference.
    std::string bytes;
    boost::shared_ptr<ZVRtmpTestChunkSink> sink;
    ZVRtmpPacketizer packetizer;
};

// A shell command started at construction; wait() collects its output.
class ZVRtmpTestProcess {
public:
    // The child runs alongside the test, which lets a player connect while the test thread sits in
    // serve(). The pipe carries standard output only, so commands add 2>&1 to capture error text
    // too.
    explicit ZVRtmpTestProcess(const std::string& command) : m_pipe(popen(command.c_str(), "r")) {}
    // Blocks until the child has closed its output and ended, if wait() was not called before.
    ~ZVRtmpTestProcess() { wait(); }
    // Reads to end of file before pclose(), since a child with much output would otherwise stall
    // on a full pipe. Later calls return the same text, and a failed popen() gives an empty
    // string. The exit status is not kept.
    std::string wait()
    {
        if (m_pipe) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, m_pipe)) > 0)
                m_output.append(buf, n);
            pclose(m_pipe);
            // Marks the pipe as closed, so the destructor's wait() does not call pclose() a second
            // time.
            m_pipe = 0;
        }
        return m_output;
    }

private:
    FILE* m_pipe;
    std::string m_output;
};

// A directory removed with everything in it when the test ends.
class ZVRtmpTestDir {
public:
    ZVRtmpTestDir()
        : m_path(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zvrtmp-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(m_path);
    }
    ~ZVRtmpTestDir()
    {
        // With an error_code, remove_all reports file system errors there instead of throwing out
        // of the destructor.
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_path, ec);
    }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

    // A short H.264 + AAC FLV made by ffmpeg; extra arguments go before the
    // output name. Returns the path, or "" when ffmpeg failed.
    std::string makeFlv(const std::string& name, const std::string& extra = "") const
    {
        const std::string out = file(name);
        // `extra` follows the defaults, so a repeated option replaces the earlier one: "-t 3"
        // gives three seconds instead of one. ffmpeg picks the container from the name's
        // extension, so "clip.mp4" yields an MP4. At 25 frames per second, -g 10 puts key frames
        // at most 0.4 s apart.
        const std::string cmd =
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=176x144:rate=25"
            " -f lavfi -i sine=frequency=440:sample_rate=22050 -t 1 -c:v libx264 -preset ultrafast"
            " -pix_fmt yuv420p -g 10 -c:a aac -ac 1 -b:a 32k " + extra + " '" + out + "' 2>&1";
        ZVRtmpTestProcess p(cmd);
        // The file may only be looked for once ffmpeg has ended; its messages are dropped.
        p.wait();
        return boost::filesystem::exists(out) ? out : std::string();
    }

private:
    boost::filesystem::path m_path;
};

inline std::string ZVRtmpTest_readFile(const std::string& path)
{
    return zvtest::readWholeFile(path);
}

// One RTMP connection served on 127.0.0.1 (port 0): simple handshake, the
// answers to connect / createStream / play, then the session's media; it then
// closes, which ends the player.
class ZVRtmpTestServer : public ZVRtmpPacketParserListener {
public:
    // A received command. values[0] is the name, values[1] the transaction number and values[2]
    // the command object, so a command's own arguments start at index 3, such as the stream name
    // of play.
    struct Command {
        std::string name;
        double transaction;
        ZVAmf0::DataList values;

        // Null when the third value is missing or is not an object, as with the AMF null that many
        // commands carry there.
        const ZVAmf0::Object* object() const
        {
            return values.size() > 2 ? dynamic_cast<const ZVAmf0::Object*>(values[2].get()) : 0;
        }
        std::string string(size_t i) const
        {
            // A missing or differently typed value yields a marker text, which then shows up in
            // the failed comparison.
            const ZVAmf0::String* s = i < values.size() ? dynamic_cast<const ZVAmf0::String*>(values[i].get()) : 0;
            return s ? s->text : std::string("<not a string>");
        }
    };

    struct Session {
        Session() : outChunkSize(0) {}
        std::vector<boost::shared_ptr<ZVRtmp::Object> > media;   // sent after play
        uint32_t outChunkSize;                                  // 0: keep 128
    };

    ZVRtmpTestServer() : sawBufferTime(false), m_listen(-1), m_conn(-1), m_port(0), m_played(false) {}
    ~ZVRtmpTestServer()
    {
        if (m_conn >= 0)
            close(m_conn);
        if (m_listen >= 0)
            close(m_listen);
    }

    // Binding to port 0 lets the kernel pick a free port, which getsockname() reads back. Once
    // this returns true a player may connect even before serve() runs, since the connection waits
    // in the backlog. The system call needs its `::` because this method hides it.
    bool listen()
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = sockaddr_in();
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listen, 4) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return false;
        m_port = ntohs(addr.sin_port);
        return true;
    }
    unsigned short port() const { return m_port; }

    // Serves one connection; false when the player did not get as far as
    // play within the time-outs.
    bool serve(const Session& session)
    {
        if (!waitReadable(m_listen, 15000))
            return false;
        m_conn = accept(m_listen, 0, 0);
        if (m_conn < 0 || !handshake())
            return false;
        // The parser wants shared ownership of its listener, but the caller owns this server, so
        // the deleter does nothing.
        boost::shared_ptr<ZVRtmpTestServer> self(this, [](ZVRtmpTestServer*) {});
        ZVRtmpPacketParser parser(self);
        // Lets onChunkSize() reach the parser, which is local to this call; the pointer is
        // therefore cleared before returning.
        m_parser = &parser;
        m_out.reset(new ZVRtmpTestChunkCollector());
        m_session = session;
        ZVBufChain in;
        // A client may send its first command right behind C2. Those bytes were already read
        // during the handshake and must be parsed before anything new from the socket.
        in.put(ZVByteRange(m_pending));
        // After play, linger until the client's buffer-time message has come.
        for (;;) {
            try {
                parser.parse(in);
            } catch (const ZVResultException& e) {
                error = e.toStr();
                break;
            }
            // Replies only pile up in m_out while parsing. They must go out before the next wait,
            // or client and server would each wait for the other until a time-out.
            flushOut();
            // Closing a TCP socket with unread input can reset the connection and cost the player
            // media it has not read yet.
            if (m_played && sawBufferTime)
                break;
            std::string more;
            // A time-out, the player closing or a socket error ends the loop alike. The result
            // still depends only on whether play was answered.
            if (!readSome(m_played ? 2000 : 10000, more))
                break;
            in.put(ZVByteRange(more));
        }
        m_parser = 0;
        close(m_conn);
        m_conn = -1;
        return m_played;
    }

    // Returns the first match or null. The pointer goes into `commands`, so it is valid only until
    // another command is recorded.
    const Command* find(const std::string& name) const
    {
        for (size_t i = 0; i < commands.size(); ++i)
            if (commands[i].name == name)
                return &commands[i];
        return 0;
    }

    // Runs inside parser.parse(). Each command is recorded before it is answered, including those
    // that get no reply; a missing name or transaction number is replaced by "<no name>" or -1.
    int onInvoke(const ZVAmf0::DataList& values) override
    {
        Command c;
        c.values = values;
        const ZVAmf0::String* name = values.empty() ? 0 : dynamic_cast<const ZVAmf0::String*>(values[0].get());
        const ZVAmf0::Number* txn = values.size() > 1 ? dynamic_cast<const ZVAmf0::Number*>(values[1].get()) : 0;
        c.name = name ? name->text : "<no name>";
        c.transaction = txn ? txn->value : -1;
        commands.push_back(c);
        if (c.name == "connect")
            answerConnect(c.transaction);
        else if (c.name == "createStream")
            answerCreateStream(c.transaction);
        else if (c.name == "play")
            answerPlay();
        return 0;
    }
    int onFlexMessage(const std::string&, const ZVAmf0::DataList&) override { return 0; }
    void onPing(const ZVRtmp::Ping& p) override
    {
        if (!p.values.empty() && p.values[0] == ZVRtmp::Ping::BUFFER_TIME)
            sawBufferTime = true;
    }
    void onChunkSize(unsigned long size) override
    {
        if (m_parser)
            m_parser->chunkSize = static_cast<uint32_t>(size);
    }

    std::vector<Command> commands;
    bool sawBufferTime;
    std::string error;   // why the chunk reader gave up, if it did

private:
    static boost::shared_ptr<ZVAmf0::String> str(const std::string& s) { return boost::make_shared<ZVAmf0::String>(s); }
    static boost::shared_ptr<ZVAmf0::Number> num(double d) { return boost::make_shared<ZVAmf0::Number>(d); }

    void answerConnect(double txn)
    {
        boost::shared_ptr<ZVRtmp::ServerBW> bw = boost::make_shared<ZVRtmp::ServerBW>(2, 0, false, 4, 0);
        bw->bandwidth = 2500000;
        m_out->packetizer.send(bw);
        if (m_session.outChunkSize) {
            // The announcement has to be queued before the packetizer switches, so that the client
            // knows the new size by the time `_result` arrives split by it.
            m_out->packetizer.send(boost::make_shared<ZVRtmp::ChunkSize>(m_session.outChunkSize));
            m_out->packetizer.chunkSize = m_session.outChunkSize;
        }
        boost::shared_ptr<ZVAmf0::Object> props = boost::make_shared<ZVAmf0::Object>();
        props->addProperty("fmsVer", "FMS/3,5,1,525");
        props->addProperty("capabilities", 31.0);
        boost::shared_ptr<ZVAmf0::Object> info = boost::make_shared<ZVAmf0::Object>();
        info->addProperty("level", "status");
        info->addProperty("code", "NetConnection.Connect.Success");
        info->addProperty("description", "Connection succeeded.");
        info->addProperty("objectEncoding", 0.0);
        ZVAmf0::DataList v;
        v.push_back(str("_result"));
        // The client matches a `_result` to its request by this number, so it is echoed unchanged.
        v.push_back(num(txn));
        v.push_back(props);
        v.push_back(info);
        m_out->sendInvoke(v, 3, 0);
    }

    void answerCreateStream(double txn)
    {
        ZVAmf0::DataList v;
        v.push_back(str("_result"));
        v.push_back(num(txn));
        v.push_back(boost::make_shared<ZVAmf0::Null>());
        // The stream id given to the client. answerPlay() sends its status on the same stream 1,
        // and a session's media should be built with that id too.
        v.push_back(num(1.0));
        m_out->sendInvoke(v, 3, 0);
    }

    void answerPlay()
    {
        m_out->packetizer.send(boost::make_shared<ZVRtmp::Ping>(ZVRtmp::Ping::CLEAR_STREAM, 1));
        boost::shared_ptr<ZVAmf0::Object> info = boost::make_shared<ZVAmf0::Object>();
        info->addProperty("level", "status");
        info->addProperty("code", "NetStream.Play.Start");
        info->addProperty("description", "Started playing.");
        ZVAmf0::DataList v;
        v.push_back(str("onStatus"));
        v.push_back(num(0.0));
        v.push_back(boost::make_shared<ZVAmf0::Null>());
        v.push_back(info);
        m_out->sendInvoke(v, 5, 1);
        // Media objects go out as the test built them, in order and without pacing by timestamp;
        // serve() writes them all once parsing returns.
        for (size_t i = 0; i < m_session.media.size(); ++i)
            m_out->packetizer.send(m_session.media[i]);
        m_played = true;
    }

    static bool waitReadable(int fd, int ms)
    {
        pollfd p = {fd, POLLIN, 0};
        // A hang-up or socket error also counts as ready, and recv() then reports it. A time-out
        // gives 0 and a failed poll() -1, both false here.
        return poll(&p, 1, ms) == 1;
    }

    bool readSome(int ms, std::string& out)
    {
        if (!waitReadable(m_conn, ms))
            return false;
        char buf[16384];
        const ssize_t n = recv(m_conn, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        out.assign(buf, n);
        return true;
    }

    // Bytes beyond n stay in m_pending for the chunk reader.
    bool readExactly(size_t n, std::string& out)
    {
        // One read may bring less than n bytes or more. The ten seconds apply to each read, not to
        // the whole amount.
        while (m_pending.size() < n) {
            std::string more;
            if (!readSome(10000, more))
                return false;
            m_pending += more;
        }
        out = m_pending.substr(0, n);
        m_pending.erase(0, n);
        return true;
    }

    bool writeAll(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the test process. send() may take only part of the data,
            // hence the loop.
            const ssize_t n = send(m_conn, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    void flushOut()
    {
        if (!m_out->bytes.empty()) {
            writeAll(m_out->bytes);
            m_out->bytes.clear();
        }
    }

    // Plain handshake: S1 with a zero version, so clients skip the digest
    // check; S2 echoes C1.
    bool handshake()
    {
        std::string c0c1;
        // C0 is the single version byte 3, followed by the 1536 bytes of C1.
        if (!readExactly(1 + 1536, c0c1) || c0c1[0] != 3)
            return false;
        std::string s1(1536, '\0');
        // Bytes 0 to 3 (time) and 4 to 7 (version) stay zero; the rest is a repeatable pattern,
        // starting with 8 * 7 + 3 = 59.
        for (size_t i = 8; i < s1.size(); ++i)
            s1[i] = static_cast<char>(i * 7 + 3);
        // S0, S1 and S2 go out together as 1 + 1536 + 1536 = 3073 bytes; substr(1) skips C0.
        std::string reply = std::string("\x03", 1) + s1 + c0c1.substr(1, 1536);
        if (!writeAll(reply))
            return false;
        std::string c2;
        // C2 is consumed without being compared, so that m_pending is left at the first chunk.
        return readExactly(1536, c2);
    }

    int m_listen;
    int m_conn;
    unsigned short m_port;
    bool m_played;
    std::string m_pending;
    Session m_session;
    // Non-null only while serve() is parsing.
    ZVRtmpPacketParser* m_parser = 0;
    boost::shared_ptr<ZVRtmpTestChunkCollector> m_out;
};
