#pragma once

// What the RTMP server tests share: FLV tags read from a file, a synthetic
// media manager that plays a fixed list of H.264 and AAC frames, a fake of
// the transfers (ZVRtmpTorrentAccess) and of the server's owner, and a
// running server on 127.0.0.1 that real players and the test's own clients
// connect to.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVNetCore.h"
#include "ZVRtmpConn.h"
#include "ZVRtmpConnListener.h"
#include "ZVRtmpMediaManager.h"
#include "ZVRtmpServer.h"
#include "ZVRtmpServerListener.h"
#include "ZVRtmpTorrentAccess.h"
#include "ZVRtmpUtil.h"
#include "ZVSockTestUtil.h"
#include "ZVTcpServ.h"
#include "ZVTcpServListener.h"
#include "ZVTcpSock.h"
#include "ZVTorrentHash.h"
#include "ZVUrlParser.h"
#include "ZVRtmpTestPeer.h"
#include <sstream>

namespace zvrtmp {

// Where media managers put their messages.
const unsigned char META_CHUNK_STREAM = 4;
const unsigned char VIDEO_CHUNK_STREAM = 5;
const unsigned char AUDIO_CHUNK_STREAM = 6;
const uint32_t MEDIA_STREAM_ID = 1;

// One tag of an FLV file.
struct Tag {
    int type;              // 8 audio, 9 video, 18 script data
    uint32_t timestamp;    // milliseconds
    std::string body;
    bool operator==(const Tag& o) const { return type == o.type && timestamp == o.timestamp && body == o.body; }
};

// The tags of an FLV file; empty when it is not one.
inline std::vector<Tag> readFlvTags(const std::string& file)
{
    std::vector<Tag> tags;
    if (file.size() < 13 || file.compare(0, 3, "FLV") != 0)
        return tags;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data());
    size_t at = (p[5] << 24 | p[6] << 16 | p[7] << 8 | p[8]) + 4;
    while (at + 11 <= file.size()) {
        const size_t size = p[at + 1] << 16 | p[at + 2] << 8 | p[at + 3];
        if (at + 11 + size > file.size())
            break;
        Tag t;
        t.type = p[at] & 0x1F;
        t.timestamp = (uint32_t(p[at + 7]) << 24) | p[at + 4] << 16 | p[at + 5] << 8 | p[at + 6];
        t.body = file.substr(at + 11, size);
        tags.push_back(t);
        at += 11 + size + 4;
    }
    return tags;
}

// A few fixed frames: metadata, both codec configurations, then a video
// and an audio frame every half second, key frames on whole seconds.
inline std::vector<Tag> fixedFrames(unsigned int seconds = 3, size_t videoBytes = 300)
{
    std::vector<Tag> f;
    f.push_back(Tag{18, 0, std::string("\x02\x00\x0AonMetaData\x08\x00\x00\x00\x00\x00\x00\x09", 21)});
    f.push_back(Tag{9, 0, std::string("\x17\x00\x00\x00\x00\x01\x42\x00\x1E\xFF", 10)});
    f.push_back(Tag{8, 0, std::string("\xAF\x00\x12\x10", 4)});
    for (unsigned int ms = 0; ms < seconds * 1000; ms += 500) {
        const bool key = ms % 1000 == 0;
        f.push_back(Tag{9, ms, std::string(key ? "\x17\x01\x00\x00\x00" : "\x27\x01\x00\x00\x00", 5) +
                                   std::string(videoBytes, 'v')});
        f.push_back(Tag{8, ms, std::string("\xAF\x01", 2) + std::string(40, 'a')});
    }
    return f;
}

// A connection's state as the harness reports it (0 once it is gone).
inline uint32_t rtmpState(ZVRtmpConn::State s)
{
    return static_cast<uint32_t>(s);
}

inline bool isVideoKeyFrame(const Tag& t)
{
    return t.type == 9 && !t.body.empty() && (static_cast<unsigned char>(t.body[0]) >> 4) == 1;
}

// A fixed list of frames played as a media manager would: ready on the
// core's next turn, one message per request, sendComplete after the last.
// Knobs and counters are read and written on the core thread only.
class SyntheticManager : public ZVRtmpMediaManager {
public:
    SyntheticManager(ZVNetCore& core, const std::vector<Tag>& frames,
                     const boost::shared_ptr<ZVRtmpMediaManagerListener>& listener, bool mp4Style)
        : m_core(core), m_frames(frames), m_listener(listener), m_next(0), m_base(0), m_complete(false),
          m_errored(false), requests(0), resumes(0), seeks(0), lastSeek(-1), pieces(0), mp4Style(mp4Style)
    {
        m_core.sched(boost::bind(&SyntheticManager::ready, this), 0, this);
    }
    ~SyntheticManager() override { m_core.unschedule(this, true); }

    void getNextFrame(bool resume) override
    {
        ++requests;
        if (resume)
            ++resumes;
        if (m_errored)
            return;
        if (failAt >= 0 && static_cast<int>(m_next) == failAt) {
            m_errored = true;
            m_listener->onError();
            return;
        }
        if (!m_pending.empty()) {
            const Tag t = m_pending.front();
            m_pending.erase(m_pending.begin());
            m_listener->send(message(t), boost::posix_time::time_duration(boost::posix_time::not_a_date_time));
        } else if (m_next < m_frames.size()) {
            const Tag& t = m_frames[m_next++];
            m_listener->send(message(t), t.type == 18 ? boost::posix_time::time_duration(boost::posix_time::not_a_date_time)
                                                      : boost::posix_time::milliseconds(int64_t(t.timestamp) - m_base));
        } else if (!m_complete) {
            m_complete = true;
            m_listener->sendComplete();
        }
    }
    void seek(double ms) override
    {
        ++seeks;
        lastSeek = ms;
        // The key frame at or before ms; the metadata and sequence headers
        // the player already has stay behind.
        size_t to = 0;
        for (size_t i = 0; i < m_frames.size(); ++i)
            if (isVideoKeyFrame(m_frames[i]) && m_frames[i].timestamp <= ms && m_frames[i].body.size() > 1 &&
                m_frames[i].body[1] == 1)
                to = i;
        while (to > 0 && m_frames[to - 1].timestamp == m_frames[to].timestamp && m_frames[to - 1].type == 8)
            --to;
        // Headers skipped by the jump still go out first, as a real manager
        // sends each codec configuration before the first frame of its kind.
        for (size_t i = m_next; i < to; ++i)
            if (isHeader(m_frames[i]))
                m_pending.push_back(m_frames[i]);
        m_next = to;
        m_base = m_frames.empty() ? 0 : m_frames[to].timestamp;
        m_complete = false;
    }
    void pieceArrived(uint32_t) override { ++pieces; }

    // Metadata and codec configurations (AVC / AAC packet type 0).
    static bool isHeader(const Tag& t)
    {
        return t.type == 18 || ((t.type == 8 || t.type == 9) && t.body.size() > 1 && t.body[1] == 0);
    }

    static boost::shared_ptr<ZVRtmp::Object> message(const Tag& t)
    {
        const ZVByteRange body(t.body);
        if (t.type == 9)
            return boost::make_shared<ZVRtmp::VideoData>(VIDEO_CHUNK_STREAM, t.timestamp, false,
                                                         MEDIA_STREAM_ID, body);
        if (t.type == 8)
            return boost::make_shared<ZVRtmp::AudioData>(AUDIO_CHUNK_STREAM, t.timestamp, false,
                                                         MEDIA_STREAM_ID, body);
        return boost::make_shared<ZVRtmp::Notify>(META_CHUNK_STREAM, t.timestamp, false,
                                                  MEDIA_STREAM_ID, body);
    }

private:
    void ready()
    {
        if (mp4Style)
            m_listener->sendBWDone();
        else
            m_listener->onInitialized();
    }

    ZVNetCore& m_core;
    std::vector<Tag> m_frames;
    std::vector<Tag> m_pending;
    boost::shared_ptr<ZVRtmpMediaManagerListener> m_listener;
    size_t m_next;
    int64_t m_base;
    bool m_complete;
    bool m_errored;

public:
    int requests, resumes, seeks;
    double lastSeek;
    int pieces;
    bool mp4Style;
    int failAt = -1;   // onError at this frame instead of sending it
};

// A transfer the fake knows; the RTMP side only ever passes its address on.
struct FakeTorrent {
    FakeTorrent() : lastPlayTime(0), encryptsOnDisk(false), keyResult(ZV_OK), totalSize(123456), refuseConn(false) {}
    int64_t lastPlayTime;
    bool encryptsOnDisk;
    ZVResult keyResult;
    uint64_t totalSize;
    bool refuseConn;
    ZVTorrent* ptr() { return reinterpret_cast<ZVTorrent*>(this); }
};

class FakeAccess;

// What a transfer installs on the connections it takes over.
class FakeTorrentConnListener : public ZVRtmpConnListener {
public:
    explicit FakeTorrentConnListener(FakeAccess& access) : m_access(access) {}
    void onClose(ZVRtmpConn& conn) override;
    void onClosing(ZVRtmpConn&) override;

private:
    FakeAccess& m_access;
};

// The transfers and media managers of the tests. The transfer side keeps the
// connections it took over, as a transfer's viewer set does.
class FakeAccess : public ZVRtmpTorrentAccess {
public:
    FakeAccess() : frames(0), mp4Style(false), noManager(false), adopted(0), closedByTorrent(0), closings(0) {}

    int64_t getLastPlayTime(ZVTorrent* t) override { return fake(t).lastPlayTime; }
    ZVResult addConn(ZVTorrent* t, boost::shared_ptr<ZVRtmpConn>& conn) override
    {
        if (fake(t).refuseConn)
            return ZV_FAILURE;
        conn->setListener(boost::make_shared<FakeTorrentConnListener>(*this));
        boost::mutex::scoped_lock lock(mutex);
        viewers[conn.get()] = conn;
        ++adopted;
        ++adoptedBy[t];
        return ZV_OK;
    }
    bool encryptsOnDisk(ZVTorrent* t) override { return fake(t).encryptsOnDisk; }
    std::vector<char> getEncStart(ZVTorrent*) override { return std::vector<char>(16, 7); }
    ZVResult checkKey(ZVTorrent* t, ZVStreamEncrypter* e) override
    {
        boost::mutex::scoped_lock lock(mutex);
        checkedWith.push_back(e != 0);
        return fake(t).keyResult;
    }
    uint64_t getTotalSize(ZVTorrent* t) override { return fake(t).totalSize; }
    ZVDiskWork* getDiskWork(ZVTorrent*) override { return 0; }
    boost::shared_ptr<ZVRtmpMediaManager> createMediaManager(const std::string& mime, ZVNetCore& core, ZVTorrent*,
                                                             ZVStreamEncrypter* decrypter, const ZVRtmpLiveStart& live,
                                                             const boost::shared_ptr<ZVRtmpMediaManagerListener>& l) override
    {
        boost::mutex::scoped_lock lock(mutex);
        mimes.push_back(mime);
        decrypters.push_back(decrypter != 0);
        lives.push_back(live);
        if (noManager)
            return boost::shared_ptr<ZVRtmpMediaManager>();
        boost::shared_ptr<SyntheticManager> m =
            boost::make_shared<SyntheticManager>(core, frames ? *frames : std::vector<Tag>(), l, mp4Style);
        if (managerFailAt >= 0)
            m->failAt = managerFailAt;
        managers.push_back(m);
        return m;
    }

    FakeTorrent& fake(ZVTorrent* t) { return *reinterpret_cast<FakeTorrent*>(t); }

    // Core thread: the viewer set drops the connection, which destroys it.
    void dropViewer(ZVRtmpConn& conn)
    {
        boost::shared_ptr<ZVRtmpConn> dead;
        {
            boost::mutex::scoped_lock lock(mutex);
            std::map<ZVRtmpConn*, boost::shared_ptr<ZVRtmpConn> >::iterator it = viewers.find(&conn);
            if (it == viewers.end())
                return;
            dead = it->second;
            viewers.erase(it);
            ++closedByTorrent;
        }
    }
    size_t viewerCount()
    {
        boost::mutex::scoped_lock lock(mutex);
        return viewers.size();
    }
    // Core thread: drops every connection still held (before the core stops).
    void dropAll()
    {
        std::map<ZVRtmpConn*, boost::shared_ptr<ZVRtmpConn> > all;
        {
            boost::mutex::scoped_lock lock(mutex);
            all.swap(viewers);
            managers.clear();
        }
    }

    boost::mutex mutex;
    const std::vector<Tag>* frames;
    bool mp4Style;
    bool noManager;
    int managerFailAt = -1;
    std::map<ZVRtmpConn*, boost::shared_ptr<ZVRtmpConn> > viewers;
    // Kept past their connections, for the counters; never called again.
    std::vector<boost::shared_ptr<SyntheticManager> > managers;
    std::vector<std::string> mimes;
    std::vector<bool> decrypters;
    std::vector<bool> checkedWith;
    std::vector<ZVRtmpLiveStart> lives;
    int adopted, closedByTorrent, closings;
    std::map<ZVTorrent*, int> adoptedBy;
};

inline void FakeTorrentConnListener::onClose(ZVRtmpConn& conn) { m_access.dropViewer(conn); }
inline void FakeTorrentConnListener::onClosing(ZVRtmpConn&)
{
    boost::mutex::scoped_lock lock(m_access.mutex);
    ++m_access.closings;
}

// The server's owner: a registry of transfers by hash and the package-URL
// requests it was asked.
class FakeOwner : public ZVRtmpServerListener {
public:
    struct Entry {
        ZVTorrent* torrent;
        bool active;
    };
    struct Request {
        uint64_t id;
        std::string packageUrl;
    };

    void onTorrentLookup(const ZVTorrentHash& hash, ZVTorrent** torrent, bool* active) override
    {
        boost::mutex::scoped_lock lock(mutex);
        ++lookups;
        std::map<ZVTorrentHash, Entry>::iterator it = registry.find(hash);
        *torrent = it == registry.end() ? 0 : it->second.torrent;
        *active = it != registry.end() && it->second.active;
    }
    void onPackageUrl(uint64_t id, ZVUrlParser& url) override
    {
        boost::mutex::scoped_lock lock(mutex);
        Request r = {id, url.lookupParam("packageUrl")};
        requests.push_back(r);
        events.notify();
    }
    void add(const ZVTorrentHash& hash, ZVTorrent* t, bool active)
    {
        boost::mutex::scoped_lock lock(mutex);
        Entry e = {t, active};
        registry[hash] = e;
    }
    size_t requestCount()
    {
        boost::mutex::scoped_lock lock(mutex);
        return requests.size();
    }

    boost::mutex mutex;
    zvtest::Events events;
    std::map<ZVTorrentHash, Entry> registry;
    std::vector<Request> requests;
    int lookups = 0;
};

// A ZVTcpServ whose connections go straight to the RTMP server, as the
// sniffer hands them over.
class Acceptor : public ZVTcpServListener {
public:
    explicit Acceptor(ZVRtmpServer*& server) : m_server(server) {}
    void onConn(const boost::shared_ptr<ZVTcpSock>& sock) override
    {
        if (m_server)
            m_server->takeSocket(sock);
    }

private:
    ZVRtmpServer*& m_server;
};

// A running RTMP server on 127.0.0.1 with the fakes above.
struct ServerHarness {
    explicit ServerHarness(const ZVRtmpConnTiming& timing = ZVRtmpConnTiming())
        : core(ZVNetCore::create(0, boost::shared_ptr<ZVNetCoreListener>())),
          owner(boost::make_shared<FakeOwner>()), access(boost::make_shared<FakeAccess>()), server(0), port(0)
    {
        boost::shared_ptr<ZVRtmpServerListener> l = owner;
        core->schedBlock(
            [&] {
                server = new ZVRtmpServer(*core, l, access, timing);
                listen.reset(new ZVTcpServ(*core, zvtest::loopback(0), boost::make_shared<Acceptor>(server)));
                port = listen->getPort();
            },
            true);
    }
    ~ServerHarness()
    {
        core->schedBlock(
            [&] {
                ZVTcpServ::release(listen);
                access->dropAll();
                delete server;
                server = 0;
            },
            true);
        core.reset();
    }

    // The torrentId form of a transfer's hash and a registered transfer.
    ZVTorrentHash addTorrent(FakeTorrent& t, bool active = true, unsigned char seed = 0x11)
    {
        unsigned char bytes[ZVTorrentHash::SIZE];
        for (unsigned int i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(seed + i);
        ZVTorrentHash h(bytes);
        owner->add(h, t.ptr(), active);
        return h;
    }
    std::string tcUrl(const std::string& query) const
    {
        return "rtmp://127.0.0.1:" + std::to_string(port) + "/app?" + query;
    }
    size_t serverConns()
    {
        size_t n = 0;
        core->schedBlock([&] { n = server->connCount(); }, true);
        return n;
    }
    size_t viewers()
    {
        size_t n = 0;
        core->schedBlock([&] { n = access->viewerCount(); }, true);
        return n;
    }
    // Runs f with the synthetic manager of the nth binding, on the core.
    template <class F> bool withManager(size_t n, F f)
    {
        bool found = false;
        core->schedBlock(
            [&] {
                if (n < access->managers.size()) {
                    boost::shared_ptr<SyntheticManager> m = access->managers[n];
                    if (m) {
                        found = true;
                        f(*m);
                    }
                }
            },
            true);
        return found;
    }

    boost::scoped_ptr<ZVNetCore> core;
    boost::shared_ptr<FakeOwner> owner;
    boost::shared_ptr<FakeAccess> access;
    ZVRtmpServer* server;
    boost::shared_ptr<ZVTcpServ> listen;
    unsigned short port;
};

} // namespace zvrtmp

namespace zvrtmp {

inline std::string textOf(const ZVAmf0::DataPtr& v)
{
    if (!v)
        return "<absent>";
    switch (v->type()) {
    case ZVAmf0::STRING_MARKER:
        return static_cast<const ZVAmf0::String*>(v.get())->text;
    case ZVAmf0::NUMBER_MARKER: {
        std::ostringstream o;
        o << static_cast<const ZVAmf0::Number*>(v.get())->value;
        return o.str();
    }
    case ZVAmf0::NULL_MARKER:
        return "null";
    default:
        return v->dump();
    }
}

// Properties of an object or ECMA array as "name=value" words.
template <class Container> std::string propsOf(const Container& c)
{
    std::string out;
    for (size_t i = 0; i < c.properties.size(); ++i)
        out += " " + c.properties[i].first + "=" + textOf(c.properties[i].second);
    return out;
}

// What a player sees of the server's messages, one line each, media apart.
class Transcript : public ZVRtmpPacketParserListener {
public:
    Transcript() : parser(0) {}
    int onInvoke(const ZVAmf0::DataList& values) override
    {
        std::string line = "invoke";
        for (size_t i = 0; i < values.size(); ++i) {
            const ZVAmf0::DataPtr& v = values[i];
            if (v && v->type() == ZVAmf0::OBJECT_MARKER)
                line += " {" + propsOf(*static_cast<const ZVAmf0::Object*>(v.get())) + " }";
            else
                line += " " + textOf(v);
        }
        lines.push_back(line);
        return 0;
    }
    int onFlexMessage(const std::string& a, const ZVAmf0::DataList&) override
    {
        lines.push_back("flex " + a);
        return 0;
    }
    void onPing(const ZVRtmp::Ping& p) override
    {
        std::ostringstream o;
        o << "ping";
        for (size_t i = 0; i < p.values.size(); ++i)
            o << " " << p.values[i];
        lines.push_back(o.str());
    }
    void onChunkSize(unsigned long size) override
    {
        lines.push_back("chunksize " + std::to_string(size));
        if (parser)
            parser->chunkSize = static_cast<uint32_t>(size);
    }
    void onWindowAckSize(uint32_t size) override { lines.push_back("window " + std::to_string(size)); }
    void onNotify(const ZVRtmp::Notify& n) override
    {
        ZVAmf0::DataList values;
        ZVRtmp::parseValues(ZVByteRange(n.body), values);
        std::string line = "notify";
        for (size_t i = 0; i < values.size(); ++i) {
            const ZVAmf0::DataPtr& v = values[i];
            if (v && v->type() == ZVAmf0::ECMA_ARRAY_MARKER)
                line += " [" + propsOf(*static_cast<const ZVAmf0::ECMAArray*>(v.get())) + " ]";
            else if (v && v->type() == ZVAmf0::STRING_MARKER)
                line += " " + textOf(v);
        }
        if (!values.empty() && textOf(values[0]) == "onMetaData")
            media.push_back(Tag{18, static_cast<uint32_t>(n.timestamp), std::string(n.body.data, n.body.length)});
        else
            lines.push_back(line);
    }
    void onVideoData(const ZVRtmp::VideoData& v) override
    {
        media.push_back(Tag{9, static_cast<uint32_t>(v.timestamp), std::string(v.body.data, v.body.length)});
    }
    void onAudioData(const ZVRtmp::AudioData& a) override
    {
        media.push_back(Tag{8, static_cast<uint32_t>(a.timestamp), std::string(a.body.data, a.body.length)});
    }

    // The lines whose text contains `part`.
    size_t count(const std::string& part) const
    {
        size_t n = 0;
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(part) != std::string::npos)
                ++n;
        return n;
    }

    ZVRtmpPacketParser* parser;
    std::vector<std::string> lines;
    std::vector<Tag> media;
};

// A message of any type whose body is given as it is.
class RawMessage : public ZVRtmp::Dummy {
public:
    RawMessage(int type, const ZVBuf& bytes) : ZVRtmp::Dummy(3, 0, false, bytes.length, type, 0) { body.put(bytes); }
    boost::shared_ptr<ZVBuf> emitBody() const override { return boost::make_shared<ZVBuf>(body); }
};

// Command messages as players write them.
struct Wire {
    Wire() : sink(boost::make_shared<ZVRtmpTestChunkSink>(bytes)), packetizer(sink) {}

    static ZVAmf0::DataList command(const std::string& name, double txn, const ZVAmf0::DataList& args = ZVAmf0::DataList())
    {
        ZVAmf0::DataList v;
        v.push_back(boost::make_shared<ZVAmf0::String>(name));
        v.push_back(boost::make_shared<ZVAmf0::Number>(txn));
        v.push_back(boost::make_shared<ZVAmf0::Null>());
        v.insert(v.end(), args.begin(), args.end());
        return v;
    }
    static ZVAmf0::DataPtr s(const std::string& t) { return boost::make_shared<ZVAmf0::String>(t); }
    static ZVAmf0::DataPtr n(double d) { return boost::make_shared<ZVAmf0::Number>(d); }
    static ZVAmf0::DataPtr b(bool v) { return boost::make_shared<ZVAmf0::Bool>(v); }

    // connect with a command object carrying tcUrl (and objectEncoding when >= 0).
    Wire& connect(const std::string& tcUrl, double txn = 1, double objectEncoding = -1)
    {
        boost::shared_ptr<ZVAmf0::Object> o = boost::make_shared<ZVAmf0::Object>();
        o->addProperty("app", "app");
        o->addProperty("tcUrl", tcUrl);
        if (objectEncoding >= 0)
            o->addProperty("objectEncoding", objectEncoding);
        ZVAmf0::DataList v;
        v.push_back(s("connect"));
        v.push_back(n(txn));
        v.push_back(o);
        return invoke(v);
    }
    Wire& invoke(const ZVAmf0::DataList& v, unsigned char cs = 3, uint32_t sid = 0)
    {
        packetizer.send(boost::make_shared<ZVRtmp::Invoke>(cs, 0, false, ZVRtmpUtil_length(v), sid, v));
        return *this;
    }
    // A Flex command: a zero byte, then the values from the name on.
    Wire& flex(const ZVAmf0::DataList& v)
    {
        ZVBuf body;
        body.putn("\0", 1);
        for (size_t i = 0; i < v.size(); ++i)
            body.put(*v[i]->emit());
        boost::shared_ptr<RawMessage> m = boost::make_shared<RawMessage>(ZVRtmp::FLEX_MESSAGE, body);
        return raw(m);
    }
    Wire& raw(const boost::shared_ptr<ZVRtmp::Object>& m)
    {
        packetizer.send(m);
        return *this;
    }
    std::string take()
    {
        std::string out;
        out.swap(bytes);
        return out;
    }

    std::string bytes;
    boost::shared_ptr<ZVRtmpTestChunkSink> sink;
    ZVRtmpPacketizer packetizer;
};

// A plain C0 + C1 (version 0) or a digest one, and the C2 that follows.
inline std::string clientHello(unsigned char version4, unsigned char scheme6 = 0, unsigned char fill = 0x5C)
{
    std::string h(1 + ZVRtmpConn::HANDSHAKE_SIZE, static_cast<char>(fill));
    h[0] = 3;
    h[1] = 0;
    h[2] = 0;
    h[3] = 0;
    h[4] = 7;   // time
    h[5] = static_cast<char>(version4);
    h[6] = 0;
    h[7] = static_cast<char>(scheme6);
    h[8] = 2;
    return h;
}

// One connection of the server on a socket that is never connected: the
// test writes the player's bytes into it and reads the server's answer from
// its write queue, all on the core thread, with no network in between.
struct ConnHarness : ServerHarness {
    explicit ConnHarness(const ZVRtmpConnTiming& timing = ZVRtmpConnTiming()) : ServerHarness(timing), status(ZV_SOCKET_CONTINUE)
    {
        reader.reset(new ZVRtmpPacketParser(boost::shared_ptr<Transcript>(&seen, [](Transcript*) {})));
        seen.parser = reader.get();
        core->schedBlock(
            [&] {
                sock = boost::make_shared<ZVTcpSock>(*core, boost::shared_ptr<ZVTcpSockListener>());
                server->takeSocket(sock);
            },
            true);
    }
    ~ConnHarness()
    {
        core->schedBlock([&] { sock.reset(); }, true);
    }

    // Hands the bytes to the connection (as the socket would) and parses
    // what it wrote back. Returns the socket status of the last delivery.
    ZVSocketStatus feed(const std::string& bytes)
    {
        core->schedBlock(
            [&] {
                sock->readChain.put(ZVByteRange(bytes));
                status = sock->pushData();
            },
            true);
        drain();
        return status;
    }
    // Parses whatever the connection wrote since the last call.
    void drain()
    {
        core->schedBlock(
            [&] {
                out += sock->writeChain.str(0);
                sock->writeChain.consume(sock->writeChain.size());
            },
            true);
        if (out.size() >= handshakeLeft) {
            handshake += out.substr(0, handshakeLeft);
            out.erase(0, handshakeLeft);
            handshakeLeft = 0;
            chain.put(ZVByteRange(out));
            out.clear();
            EXPECT_NE(ZV_PARSE_BAD, reader->parse(chain));
        }
    }
    // As the socket reports a write that emptied its queue.
    void written()
    {
        core->schedBlock(
            [&] {
                if (sock->listener)
                    sock->listener->onBytesSent(100, 0);
            },
            true);
        drain();
    }
    // The client's side of a plain handshake.
    void shakeHands() { feed(clientHello(0) + std::string(ZVRtmpConn::HANDSHAKE_SIZE, 'c')); }
    // A handshake and a connect with this query; its answers are in when this returns.
    void connectWith(const std::string& query, double txn = 1, double objectEncoding = -1)
    {
        shakeHands();
        feed(Wire().connect(tcUrl(query), txn, objectEncoding).take());
        settle();
    }
    // A handshake and a connect by torrentId; the manager is ready when this returns.
    void connectTo(const ZVTorrentHash& hash, const std::string& extra = "", double txn = 1)
    {
        connectWith("mimeType=video/mp4&torrentId=" + hash.longHex() + extra, txn);
    }
    // Lets posted work (binding, the manager's readiness) run.
    void settle()
    {
        for (int i = 0; i < 3; ++i)
            core->schedBlock([] {}, false);
        drain();
    }
    // Core thread: the connection on the socket, null once it is gone.
    ZVRtmpConn* conn()
    {
        ZVRtmpConnSocketListener* l = dynamic_cast<ZVRtmpConnSocketListener*>(sock->listener.get());
        return l ? &l->conn() : 0;
    }
    uint32_t state()
    {
        uint32_t st = 0;
        core->schedBlock([&] { st = conn() ? static_cast<uint32_t>(conn()->getState()) : 0; }, true);
        return st;
    }
    // Runs f with the connection on the core, then parses what it wrote.
    template <class F> void onConn(F f)
    {
        core->schedBlock([&] { if (conn()) f(*conn()); }, true);
        drain();
    }
    bool closed()
    {
        bool c = false;
        core->schedBlock([&] { c = !sock->listener || sock->closeWhenFlushed; }, true);
        return c;
    }
    bool refusing()
    {
        bool c = false;
        core->schedBlock([&] { c = sock->closeWhenFlushed; }, true);
        return c;
    }

    boost::shared_ptr<ZVTcpSock> sock;
    ZVSocketStatus status;
    Transcript seen;
    boost::scoped_ptr<ZVRtmpPacketParser> reader;
    ZVBufChain chain;
    std::string out;
    std::string handshake;
    size_t handshakeLeft = 1 + 2 * ZVRtmpConn::HANDSHAKE_SIZE;
};

} // namespace zvrtmp
