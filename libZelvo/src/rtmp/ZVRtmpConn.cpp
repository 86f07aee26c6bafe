/*
 * Serves one RTMP player over a socket: it answers the handshake, reads commands, binds the
 * connection to a transfer and passes on the messages a media manager produces. Bytes enter
 * through handle_read, which runs the handshake and then feeds the packet parser; replies go
 * through send to the packetizer and come back in onPacket for the socket. m_state decides which
 * commands count, normally moving from Handshake, Handshake2, Connect, Binding, Connected and
 * Stream to Playing and Paused. Connect is answered only when the manager reports itself ready,
 * and frames are then pulled one request at a time as the socket drains. Refusing and Closing end
 * the connection, and the callbacks test finished() first because timers and managers can still
 * call in late.
 */
#include "ZVRtmpConn.h"

#include <cmath>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/bind/bind.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include "ZVBuf.h"
#include "ZVBufChain.h"
#include "ZVDiskWork.h"
#include "ZVException.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVRand.h"
#include "ZVResultException.h"
#include "ZVRtmpConnListener.h"
#include "ZVStreamEncrypter.h"
#include "ZVTcpSock.h"
#include "ZVTorrentHash.h"
#include "ZVUrlParser.h"
#include "ZVUtil.h"

namespace {

// Where a digest sits in a handshake block: the four bytes at base, summed,
// pick one of 728 places behind them.
unsigned int digestOffset(const unsigned char* block, unsigned int base)
{
    // The sum is at most 4 * 255 = 1020, so it cannot overflow. With base 8 and four bytes of 200,
    // the sum is 800, 800 % 728 is 72, and the digest starts at 72 + 8 + 4 = 84.
    const unsigned int sum = block[base] + block[base + 1] + block[base + 2] + block[base + 3];
    return sum % 728 + base + 4;
}

// Base 8 yields offsets 12 to 739 and base 772 yields 776 to 1503. A 32-byte digest at the last of
// these ends at 1535, so both schemes stay inside the 1536 bytes of an RTMP handshake block.
const unsigned int SCHEME_0_BASE = 8;
const unsigned int SCHEME_1_BASE = 772;

boost::shared_ptr<ZVAmf0::String> str(const std::string& s)
{
    return boost::make_shared<ZVAmf0::String>(s);
}

boost::shared_ptr<ZVAmf0::Number> num(double d)
{
    return boost::make_shared<ZVAmf0::Number>(d);
}

// Gives null for an empty pointer as well as for a value of another type, so callers check one
// result before using the text. asNumber and asBool follow the same rule, and the type test is
// what makes their static_cast valid.
const ZVAmf0::String* asString(const ZVAmf0::DataPtr& v)
{
    return v && v->type() == ZVAmf0::STRING_MARKER ? static_cast<const ZVAmf0::String*>(v.get()) : 0;
}

const ZVAmf0::Number* asNumber(const ZVAmf0::DataPtr& v)
{
    return v && v->type() == ZVAmf0::NUMBER_MARKER ? static_cast<const ZVAmf0::Number*>(v.get()) : 0;
}

const ZVAmf0::Bool* asBool(const ZVAmf0::DataPtr& v)
{
    return v && v->type() == ZVAmf0::BOOLEAN_MARKER ? static_cast<const ZVAmf0::Bool*>(v.get()) : 0;
}

// An empty list or a first value that is not a string counts as no match, so a message of any
// shape can be passed in.
bool isCommand(const ZVAmf0::DataList& values, const char* name)
{
    const ZVAmf0::String* s = values.empty() ? 0 : asString(values[0]);
    return s && s->text == name;
}

boost::shared_ptr<ZVRtmp::Invoke> invoke(unsigned char chunkStream, uint32_t streamId, const ZVAmf0::DataList& v)
{
    // The length is worked out from the same list that is sent, so v must be complete before this
    // call; values added later would not be counted.
    return boost::make_shared<ZVRtmp::Invoke>(chunkStream, 0, false, ZVRtmpUtil_length(v), streamId, v);
}

// Asked twice: handleConnect uses it to refuse early, and assignTorrent checks again just before
// it creates the manager. A new type has to be added here and also be known to createMediaManager.
bool knownMimeType(const std::string& mime)
{
    return mime == "video/x-flv" || mime == "video/mp4" || mime == "video/x-zelvo-live";
}

} // namespace

// Readable text followed by 32 binary bytes. S1 is signed with only the first KEY_SERVER_OPEN_SIZE
// bytes, while the answer to C1 uses the whole table, so the order and length of the entries
// matter to clients that check digests.
const unsigned char ZVRtmpConn::KeyServer[ZVRtmpConn::KEY_SERVER_SIZE] = {
    'G', 'e', 'n', 'u', 'i', 'n', 'e', ' ', 'A', 'd', 'o', 'b', 'e', ' ', 'F', 'l', 'a', 's',
    'h', ' ', 'M', 'e', 'd', 'i', 'a', ' ', 'S', 'e', 'r', 'v', 'e', 'r', ' ', '0', '0', '1',
    0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57,
    0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};

namespace {

// S1: time 0, version 4.5.0.1 (clients check the digest only from version 3
// on), filler from a fixed generator, and the server digest at the place the
// common scheme of players' C1 (bytes 8 to 11) points to.
std::vector<unsigned char> makeHandshakeServer()
{
    std::vector<unsigned char> s1(ZVRtmpConn::HANDSHAKE_SIZE, 0);
    s1[4] = 4;
    s1[5] = 5;
    s1[6] = 0;
    s1[7] = 1;
    // The seed is constant, so the block comes out the same on each run. Bits 16 to 23 are taken
    // because the low bits of such a generator repeat after short periods.
    uint32_t x = 0x5A17E1u;
    for (unsigned int i = 8; i < s1.size(); ++i) {
        x = x * 1103515245u + 12345u;
        s1[i] = static_cast<unsigned char>(x >> 16);
    }
    // The filler has to be in place first, because the offset is read from bytes 8 to 11. The
    // digest starts at byte 12 at the earliest, so writing it cannot change the bytes that point
    // to it.
    const unsigned int at = digestOffset(&s1[0], SCHEME_0_BASE);
    // The digest covers the block with its own place cut out: 1536 - 32 = 1504 bytes, the part
    // before it joined to the part behind it. A client checking S1 has to leave out the same
    // bytes.
    std::vector<unsigned char> rest(s1.begin(), s1.begin() + at);
    rest.insert(rest.end(), s1.begin() + at + ZVRtmpConn::DIGEST_SIZE, s1.end());
    const boost::shared_ptr<ZVBuf> digest = ZVRtmpConn::sha256_hmac(
        ZVByteRange(reinterpret_cast<const char*>(ZVRtmpConn::KeyServer), ZVRtmpConn::KEY_SERVER_OPEN_SIZE),
        ZVByteRange(reinterpret_cast<const char*>(&rest[0]), static_cast<uint32_t>(rest.size())));
    std::memcpy(&s1[at], digest->data, ZVRtmpConn::DIGEST_SIZE);
    return s1;
}

} // namespace

const std::vector<unsigned char>& ZVRtmpConn::HandshakeServer()
{
    // Built on the first call and shared by all connections afterwards, so callers must treat the
    // block as read-only.
    static const std::vector<unsigned char> block = makeHandshakeServer();
    return block;
}

// Returns the digest in a buffer of its own, so the key and data need to live only for the call. A
// failure in the library throws instead of returning an empty buffer, which lets callers copy
// DIGEST_SIZE bytes without a check.
boost::shared_ptr<ZVBuf> ZVRtmpConn::sha256_hmac(const ZVByteRange& key, const ZVByteRange& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data, static_cast<int>(key.length), reinterpret_cast<const unsigned char*>(data.data),
              data.length, out, &length))
        ZV_THROW("HMAC-SHA-256 failed", ZV_FAILURE);
    boost::shared_ptr<ZVBuf> buf = boost::make_shared<ZVBuf>();
    buf->putn(reinterpret_cast<const char*>(out), length);
    return buf;
}

ZVRtmpConn::ZVRtmpConn(ZVNetCore& core, const boost::shared_ptr<ZVTcpSock>& sock,
                       boost::shared_ptr<ZVRtmpConnListener>& listener,
                       const boost::shared_ptr<ZVRtmpTorrentAccess>& access, const ZVRtmpConnTiming& timing)
    : m_core(core), m_transfer(0), m_listener(listener), m_socket(sock), m_state(State::Handshake), m_buffer(1000),
      m_access(access), m_timing(timing), m_connectTransaction(1)
{
    // The three helper listeners are built on *this and call back into the connection. They must
    // not be used after it is gone, which is why the destructor drops the writer and reader and
    // detaches the socket's listener.
    m_socket->listener = boost::make_shared<ZVRtmpConnSocketListener>(*this);
    m_reader = boost::make_shared<ZVRtmpPacketParser>(boost::make_shared<ZVRtmpConnPacketParserListener>(*this));
    m_writer = boost::make_shared<ZVRtmpPacketizer>(boost::make_shared<ZVRtmpConnPacketizerListener>(*this));
}

// The order matters. The listener hears of the end while the members still exist, then disk work
// and timers that refer to this object are withdrawn, and only after that are the parts released.
ZVRtmpConn::~ZVRtmpConn()
{
    ZVLOG_OBJ_INFO(this, "destroying");
    boost::shared_ptr<ZVRtmpConnListener> l(m_listener);
    if (l)
        l->onClosing(*this);
    if (m_transfer && m_access) {
        if (ZVDiskWork* disk = m_access->getDiskWork(m_transfer))
            disk->kill(this);
    }
    m_core.unschedule(this, true);
    // The manager goes before the decrypter because it was created with a plain pointer to it; the
    // other way round it would briefly hold a dangling pointer.
    m_manager.reset();
    m_decrypter.reset();
    m_writer.reset();
    m_reader.reset();
    // Whoever else still holds the socket (the sniffer during its hand-over)
    // must not reach this connection through it any more.
    if (m_socket)
        m_socket->listener.reset();
    ZVSockBase::release(m_socket);
    m_listener.reset();
}

// Arms the handshake limit. It is kept out of the constructor, so whoever creates the connection
// must call it, or a silent client is not timed out.
void ZVRtmpConn::start()
{
    m_core.sched(boost::bind(&ZVRtmpConn::onHandshakeTimeout, this), m_timing.handshakeMs, this);
}

// The timer is not cancelled when the handshake completes. It fires regardless, and the state test
// turns it into a no-op for a connection that has moved on.
void ZVRtmpConn::onHandshakeTimeout()
{
    if (finished() || (m_state != State::Handshake && m_state != State::Handshake2))
        return;
    ZVLOG_OBJ_WARN(this, "handshake not complete after %u ms, closing", m_timing.handshakeMs);
    close();
}

// Runs from a timer set at the end of the handshake. m_connectSeen is tested rather than the
// state, because a connection waiting for its package URL answer is still in Connect although its
// command has arrived.
void ZVRtmpConn::onConnectTimeout()
{
    if (finished() || m_connectSeen)
        return;
    ZVLOG_OBJ_WARN(this, "no connect %u ms after the handshake, closing", m_timing.connectMs);
    close();
}

// Tells the listener that the connection is over. The state changes before the listener is called,
// so a close() made from inside onClose returns at once instead of notifying again. A connection
// in Refusing still passes, as only Closing is filtered out.
void ZVRtmpConn::close()
{
    if (m_state == State::Closing)
        return;
    setState(State::Closing);
    boost::shared_ptr<ZVRtmpConnListener> l(m_listener);
    if (l)
        l->onClose(*this);
}

const char* ZVRtmpConn::stateName(State s)
{
    switch (s) {
    case State::Handshake:
        return "handshake";
    case State::Handshake2:
        return "handshake 2";
    case State::Connect:
        return "connect";
    case State::Connected:
        return "connected";
    case State::Stream:
        return "stream";
    case State::Binding:
        return "binding";
    case State::Playing:
        return "playing";
    case State::Paused:
        return "paused";
    case State::Refusing:
        return "refusing";
    case State::Closing:
        return "closing";
    }
    return "?";
}

void ZVRtmpConn::setState(State s)
{
    if (s == m_state)
        return;
    ZVLOG_OBJ_DEBUG(this, "%u (%s) -> %u (%s)", static_cast<unsigned int>(m_state), stateName(m_state),
                    static_cast<unsigned int>(s), stateName(s));
    m_state = s;
}

// Closes from the scheduler instead of from the current call. Callbacks made by the media manager
// use this, since the listener's reaction to a direct close() could destroy the manager while its
// code is still on the stack.
void ZVRtmpConn::closeLater()
{
    if (finished())
        return;
    m_core.sched(boost::bind(&ZVRtmpConn::close, this), 0, this);
}

// Refuses the player's connect with an _error that carries the transaction number of its command,
// so the player can match the two. If sending throws, the failure is only logged and the
// connection is still wound down.
void ZVRtmpConn::reject()
{
    if (finished())
        return;
    try {
        boost::shared_ptr<ZVAmf0::Object> info = boost::make_shared<ZVAmf0::Object>();
        info->addProperty("level", "error");
        info->addProperty("code", "NetConnection.Connect.Rejected");
        info->addProperty("description", "Connection rejected.");
        ZVAmf0::DataList v;
        v.push_back(str("_error"));
        v.push_back(num(m_connectTransaction));
        v.push_back(boost::make_shared<ZVAmf0::Null>());
        v.push_back(info);
        send(invoke(3, 0, v));
    } catch (const ZVException& e) {
        ZVLOG_OBJ_WARN(this, "could not send the refusal: %s", e.toStr().c_str());
    }
    closeWhenFlushed();
}

// Callers check finished() before coming here, since this sets Refusing without looking at the
// current state. Reading is switched off so that no further command is handled while the last
// bytes leave.
void ZVRtmpConn::closeWhenFlushed()
{
    // The socket reports its close once the last words are out (or its
    // write limit passes for a player that reads nothing); that ends the
    // connection.
    setState(State::Refusing);
    m_socket->writeTimeout = boost::posix_time::milliseconds(m_timing.handshakeMs);
    m_socket->setReadable(false);
    m_socket->markDisconnectOnFlush();
}

// Ends playback from the server's side. A player whose connect was answered first gets the
// messages still queued, then the completion messages, and then the close; sending the completion
// first would announce the end ahead of the last media.
void ZVRtmpConn::endOfStream(const char* why)
{
    if (finished())
        return;
    ZVLOG_OBJ_INFO(this, "%s: ending the player's stream", why);
    if (m_state != State::Connected && m_state != State::Stream && m_state != State::Playing &&
        m_state != State::Paused) {
        // Its connect was never answered: the player is refused, as it
        // would have been had the stream ended before it came; one that has
        // not even asked yet is simply closed.
        if (m_connectSeen)
            reject();
        else
            closeWhenFlushed();
        return;
    }
    try {
        sendQueued(false);
        sendComplete();
    } catch (const ZVException& e) {
        ZVLOG_OBJ_WARN(this, "could not send the end of the stream: %s", e.toStr().c_str());
    }
    closeWhenFlushed();
}

// Lets go of the transfer while the connection itself stays. Disk work is withdrawn while
// m_transfer is still known, since the lookup needs it, and the queue is emptied so that no
// message of the old transfer is sent later. Without a manager the notify methods below do
// nothing.
void ZVRtmpConn::leaveTransfer()
{
    if (m_transfer && m_access) {
        if (ZVDiskWork* disk = m_access->getDiskWork(m_transfer))
            disk->kill(this);
    }
    m_manager.reset();
    m_sendQueue.clear();
    m_transfer = nullptr;
}

// Without a manager the answer is true: nothing has been bound yet, so the connection counts as
// waiting.
bool ZVRtmpConn::waitingForPieces() const
{
    return !m_manager || m_manager->waitingForPieces();
}

void ZVRtmpConn::onSocketClose()
{
    // A refused connection ends here too: its close was held back only
    // until the socket had written the refusal.
    close();
}

// ---- incoming bytes and the handshake ----

ZVSocketStatus ZVRtmpConn::handle_read(ZVBufChain& in)
{
    if (finished())
        return ZV_SOCKET_STOP;
    try {
        // These are separate tests, not else branches, because one read can bring several steps at
        // once. If C0, C1, C2 and the connect command arrive together, both handshake steps run
        // and the rest goes to the parser within the same call.
        if (m_state == State::Handshake)
            handle_handshake(in);
        if (m_state == State::Handshake2)
            handle_handshake_2(in);
        // Still in the handshake means too few bytes have come. Nothing was consumed for the
        // incomplete step, so the next read tries it again with more data.
        if (m_state == State::Handshake || m_state == State::Handshake2)
            return ZV_SOCKET_CONTINUE;
        switch (m_reader->parse(in)) {
        case ZV_PARSE_MORE:
            return ZV_SOCKET_CONTINUE;
        case ZV_PARSE_DONE:
            return ZV_SOCKET_STOP;
        case ZV_PARSE_BAD:
            break;
        }
        ZVLOG_OBJ_WARN(this, "closing: malformed stream (%s)", ZVParseReason_name(m_reader->badReason()));
    } catch (const ZVException& e) {
        ZVLOG_OBJ_WARN(this, "closing: %s", e.toStr().c_str());
    } catch (const std::exception& e) {
        ZVLOG_OBJ_WARN(this, "closing: %s", e.what());
    } catch (...) {
        ZVLOG_OBJ_WARN(this, "closing after an unknown exception");
    }
    close();
    return ZV_SOCKET_STOP;
}

// Takes C0 and C1 and answers with S0, S1 and S2 in one write, 1 + 1536 + 1536 = 3073 bytes. It
// waits for the full 1537 bytes before touching the buffer. A version other than 3 throws, which
// handle_read turns into a close.
void ZVRtmpConn::handle_handshake(ZVBufChain& in)
{
    if (in.size() < 1 + HANDSHAKE_SIZE)
        return;
    if (static_cast<unsigned char>(in.at(0)) != 0x03)
        ZV_THROW("bad handshake", ZV_FAILURE);
    // C0 is still at the front here, so byte 7 of the input is c1[6]. It must be read before the
    // consume below removes it.
    const unsigned char scheme = static_cast<unsigned char>(in.at(7));
    const boost::shared_ptr<ZVBuf> c1buf = in.buf(1, HANDSHAKE_SIZE);
    in.consume(1 + HANDSHAKE_SIZE);
    const unsigned char* c1 = reinterpret_cast<const unsigned char*>(c1buf->data);

    const std::vector<unsigned char>& s1 = HandshakeServer();
    ZVBuf answer;
    const char s0 = 0x03;
    answer.putn(&s0, 1);
    answer.putn(reinterpret_cast<const char*>(&s1[0]), HANDSHAKE_SIZE);
    // A zero in this version byte marks a client using the plain handshake, which expects its own
    // C1 back as S2. Other clients get the digest form, where S2 is random filler followed by a
    // digest.
    if (c1[4] == 0) {
        answer.putn(c1buf->data, HANDSHAKE_SIZE);
    } else {
        const unsigned int at = scheme == 3 ? digestOffset(c1, SCHEME_1_BASE) : digestOffset(c1, SCHEME_0_BASE);
        // The digest is made in two steps: the client's digest, keyed with the whole server key,
        // gives a temporary key, and that key signs the random part. S2 is thus tied to this C1,
        // with 1504 random bytes and 32 of digest making up 1536.
        const boost::shared_ptr<ZVBuf> tempKey =
            sha256_hmac(ZVByteRange(reinterpret_cast<const char*>(KeyServer), KEY_SERVER_SIZE),
                        ZVByteRange(c1buf->data + at, DIGEST_SIZE));
        char random[HANDSHAKE_SIZE - DIGEST_SIZE];
        for (unsigned int i = 0; i < sizeof random; ++i)
            random[i] = static_cast<char>(ZVRand_getRand(256));
        const boost::shared_ptr<ZVBuf> digest =
            sha256_hmac(ZVByteRange(*tempKey), ZVByteRange(random, static_cast<uint32_t>(sizeof random)));
        answer.putn(random, static_cast<uint32_t>(sizeof random));
        answer.putn(digest->data, DIGEST_SIZE);
    }
    m_socket->putFlush(ZVByteRange(answer));
    setState(State::Handshake2);
}

// C2 is skipped without looking at its content. The limit for the connect command starts here, so
// a slow handshake does not use up its time. Bytes behind C2 stay in the buffer for the parser.
void ZVRtmpConn::handle_handshake_2(ZVBufChain& in)
{
    if (in.size() < HANDSHAKE_SIZE)
        return;
    in.consume(HANDSHAKE_SIZE);
    setState(State::Connect);
    m_core.sched(boost::bind(&ZVRtmpConn::onConnectTimeout, this), m_timing.connectMs, this);
}

void ZVRtmpConn::onPacket(boost::shared_ptr<ZVBuf>& chunk)
{
    m_socket->put(chunk);
    m_socket->flush();
}

void ZVRtmpConn::send(const boost::shared_ptr<ZVRtmp::Object>& msg)
{
    m_writer->send(msg);
}

// ---- commands ----

int ZVRtmpConn::onInvoke(const ZVAmf0::DataList& values)
{
    if (finished())
        return 1;
    try {
        return handleCommand(values);
    } catch (const ZVException& e) {
        ZVLOG_OBJ_ERROR(this, "got exception: %s", e.toStr().c_str());
        close();
        return 1;
    }
}

// Returns 1 where the connection has been closed or refused and 0 where reading may go on.
// deleteStream is honoured in each state; other commands count only in the state that expects
// them, and those out of order are dropped without an answer, except in Connect, where anything
// but connect throws.
int ZVRtmpConn::handleCommand(const ZVAmf0::DataList& values)
{
    if (isCommand(values, "deleteStream")) {
        close();
        return 1;
    }
    const ZVAmf0::String* name = values.empty() ? 0 : asString(values[0]);
    switch (m_state) {
    case State::Connect:
        return handleConnect(values);
    case State::Connected:
        if (name && name->text == "createStream") {
            // The result must carry the number of the player's request to be matched to it; 2 is
            // the fallback when the command has no usable number.
            const ZVAmf0::Number* txn = values.size() > 1 ? asNumber(values[1]) : 0;
            send(createResult(txn ? txn->value : 2));
            setState(State::Stream);
        }
        return 0;
    case State::Stream:
        if (name && name->text == "play") {
            // Players send the start position as a fifth value, and may add more.
            if (values.size() < 4) {
                ZVLOG_OBJ_ERROR(this, "badly formed play message");
                return 0;
            }
            const ZVAmf0::String* file = asString(values[3]);
            if (!file) {
                ZVLOG_OBJ_ERROR(this, "play message filename is not a string");
                return 0;
            }
            handlePlay(file->text, values.size() > 4 ? values[4] : ZVAmf0::DataPtr());
        }
        return 0;
    case State::Playing:
    case State::Paused:
        if (!name)
            return 0;
        if (name->text == "seek") {
            if (values.size() > 3) {
                const boost::optional<double> t = position(values[3]);
                if (t)
                    respSeek(*t);
                else
                    ZVLOG_OBJ_ERROR(this, "was expecting a number");
            }
        } else if (name->text == "play") {
            // A play that names a stream starts that one; a play without a name repeats the start
            // answers for the current m_streamName.
            if (values.size() >= 4 && asString(values[3]))
                handlePlay(asString(values[3])->text, values.size() > 4 ? values[4] : ZVAmf0::DataPtr());
            else
                respPlay();
        } else if (name->text == "pause") {
            if (values.size() >= 5 && asBool(values[3]) && asNumber(values[4]))
                respPause(asBool(values[3])->value, asNumber(values[4])->value);
        }
        return 0;
    default:
        return 0;
    }
}

// Reads the settings from the query of tcUrl and starts the binding. No success is sent here: the
// player's connect stays open until sendBWDone answers it or reject refuses it.
int ZVRtmpConn::handleConnect(const ZVAmf0::DataList& values)
{
    // The size test also covers the read of values[1] further down, so both checks have to stay
    // ahead of it.
    const ZVAmf0::Object* command = values.size() >= 3 && values[2] && values[2]->type() == ZVAmf0::OBJECT_MARKER
                                        ? static_cast<const ZVAmf0::Object*>(values[2].get())
                                        : 0;
    if (!isCommand(values, "connect") || !command)
        ZV_THROW("unexpected message", ZV_FAILURE);
    // Set before the URL is examined, so that the connect timer leaves this connection alone and
    // endOfStream knows there is a command to refuse.
    m_connectSeen = true;
    const ZVAmf0::Number* txn = asNumber(values[1]);
    if (txn)
        m_connectTransaction = txn->value;
    // Kept as an optional value: sendBWDone repeats it in its answer only if the player sent one.
    m_objectEncoding = command->lookupPropertyVal("objectEncoding");

    const std::string tcUrl = command->lookupPropertyStr("tcUrl");
    ZVUrlParser url(ZVByteRange(tcUrl), 0);
    const std::string mime = url.lookupParam("mimeType");
    if (mime.empty()) {
        ZVLOG_OBJ_ERROR(this, "no mimeType on rtmp url");
        reject();
        return 1;
    }
    if (!knownMimeType(mime)) {
        // No binding could ever succeed: tell the player now rather than
        // after the binding attempts run out.
        ZVLOG_OBJ_WARN(this, "invalid mime type %s", mime.c_str());
        reject();
        return 1;
    }
    m_mimeType = mime;
    m_key = url.lookupParam("key");
    const std::string startOffset = url.lookupParam("startOffset");
    if (!startOffset.empty()) {
        // The sign is a flag of its own, not part of the number: "-30" becomes fromLiveEnd with an
        // offset of 30. This keeps "-0" distinct from "0". A lone "-" leaves no digits, fails the
        // cast and is refused, as is a number too large for int64_t.
        std::string digits = startOffset;
        if (digits[0] == '-') {
            m_live.fromLiveEnd = true;
            digits.erase(0, 1);
        }
        try {
            m_live.startOffset = boost::lexical_cast<int64_t>(digits);
        } catch (const boost::bad_lexical_cast&) {
            ZVLOG_OBJ_ERROR(this, "bad startOffset: \"%s\"", startOffset.c_str());
            reject();
            return 1;
        }
    }
    m_live.noDuration = url.lookupParam("noDuration") == "1";

    // The transfer is not known yet, so the listener is asked to resolve the URL. The connection
    // goes on to Binding when sendPackageUrlResponse brings the hash.
    if (!url.lookupParam("packageUrl").empty()) {
        boost::shared_ptr<ZVRtmpConnListener> l(m_listener);
        l->onPackageUrl(url, *this);
        return 0;
    }
    const std::string id = url.lookupParam("torrentId");
    ZVTorrentHash hash;
    if (!hash.fromHex(id)) {
        ZVLOG_OBJ_ERROR(this, "bad torrentId: \"%s\"", id.c_str());
        reject();
        return 1;
    }
    // The transfer is named already: bind right away, as an answer to a
    // package URL would.
    m_hash = boost::make_shared<ZVTorrentHash>(hash);
    setState(State::Binding);
    scheduleAssign(m_timing.assignSeconds, 0);
    return 0;
}

// Carries the command name separately, so the arguments sit one place lower than in onInvoke: the
// stream name of a play is values[2] here and values[3] there. Exceptions close the connection in
// the same way.
int ZVRtmpConn::onFlexMessage(const std::string& name, const ZVAmf0::DataList& values)
{
    if (finished())
        return 1;
    try {
        return handleFlex(name, values);
    } catch (const ZVException& e) {
        ZVLOG_OBJ_ERROR(this, "got exception: %s", e.toStr().c_str());
        close();
        return 1;
    }
}

int ZVRtmpConn::handleFlex(const std::string& name, const ZVAmf0::DataList& values)
{
    // Flex commands skip the order of the plain ones, but none of them may
    // run before the connect answer, when no media manager exists yet.
    const bool connected = m_manager && (m_state == State::Connected || m_state == State::Stream ||
                                         m_state == State::Playing || m_state == State::Paused);
    if (!connected)
        return 0;
    const bool streaming = m_state == State::Playing || m_state == State::Paused;
    if (name == "createStream") {
        const ZVAmf0::Number* txn = values.empty() ? 0 : asNumber(values[0]);
        send(createResult(txn ? txn->value : 2));
        setState(State::Stream);
    } else if (name == "play") {
        // In Connected no stream has been created yet, so play is accepted only from Stream
        // onwards.
        if (m_state != State::Connected && values.size() >= 3 && asString(values[2]))
            handlePlay(asString(values[2])->text, values.size() > 3 ? values[3] : ZVAmf0::DataPtr());
    } else if (name == "seek") {
        if (streaming && !values.empty()) {
            const boost::optional<double> t = position(values.back());
            if (t)
                respSeek(*t);
        }
    } else if (name == "pause") {
        if (streaming && values.size() >= 4 && asBool(values[2]) && asNumber(values[3]))
            respPause(asBool(values[2])->value, asNumber(values[3])->value);
    }
    return 0;
}

// Turns a player's value into a usable position in milliseconds, or none if it is not a number or
// is NaN. For example, -1000 becomes 0, and infinity becomes MAX_POSITION_MS, so callers receive a
// finite, non-negative value.
boost::optional<double> ZVRtmpConn::position(const ZVAmf0::DataPtr& value)
{
    const ZVAmf0::Number* n = asNumber(value);
    if (!n || std::isnan(n->value))
        return boost::none;
    if (n->value < 0)
        return 0.0;
    return n->value > MAX_POSITION_MS ? MAX_POSITION_MS : n->value;
}

// The state becomes Playing before the answers go out, because onBytesSent asks for frames only in
// that state. Sending can also end the connection, hence the check before the manager is used
// again.
void ZVRtmpConn::handlePlay(const std::string& streamName, const ZVAmf0::DataPtr& start)
{
    m_streamName = streamName;
    setState(State::Playing);
    respPlay();
    if (finished())
        return;
    // A start at or after 0 is a position to play from; players send -2000
    // or -1000 for "from the beginning" and "live".
    const ZVAmf0::Number* n = asNumber(start);
    // A start of 5000 seeks to 5000 ms, while 0, -1000 and -2000 cause no seek. NaN is excluded
    // explicitly, and the upper limit is the same as in position().
    if (n && n->value > 0 && !std::isnan(n->value) && m_manager)
        m_manager->seek(n->value > MAX_POSITION_MS ? MAX_POSITION_MS : n->value);
}

// Answers a time ping by returning its value unchanged, which lets the peer match the reply to its
// request. Shorter pings and other kinds are ignored.
void ZVRtmpConn::onPing(const ZVRtmp::Ping& ping)
{
    ZVLOG_OBJ_DEBUG(this, "got Ping");
    if (ping.values.size() >= 2 && ping.values[0] == ZVRtmp::Ping::PING_TIME)
        send(boost::make_shared<ZVRtmp::Ping>(ZVRtmp::Ping::PONG_TIME, ping.values[1]));
}

void ZVRtmpConn::onRtmpBytesRead(unsigned int count)
{
    ZVLOG_OBJ_DEBUG(this, "RTMP BytesRead %u, bytes sent on socket %llu", count,
                    static_cast<unsigned long long>(m_socket->bytesSent));
}

// Affects only the incoming direction; the size for outgoing chunks is set on the writer in
// respPlay. Zero is refused because a chunk must carry at least one byte for a message to
// progress, and the upper bound limits what a peer can ask for.
void ZVRtmpConn::onChunkSize(unsigned long size)
{
    if (size < 1 || size > MAX_CHUNK_SIZE)
        ZV_THROW("chunk size out of range", ZV_FAILURE);
    m_reader->chunkSize = static_cast<uint32_t>(size);
}

// Media sent by the peer is not interpreted here but handed to the listener, as in the three
// methods that follow. The local shared_ptr keeps the listener alive until the call returns.
void ZVRtmpConn::onVideoData(const ZVRtmp::VideoData& message)
{
    ZVLOG_OBJ_DEBUG(this, "got Video");
    boost::shared_ptr<ZVRtmpConnListener> l(m_listener);
    l->onVideoData(message);
}

void ZVRtmpConn::onAudioData(const ZVRtmp::AudioData& message)
{
    ZVLOG_OBJ_DEBUG(this, "got Audio");
    boost::shared_ptr<ZVRtmpConnListener> l(m_listener);
    l->onAudioData(message);
}

void ZVRtmpConn::onNotify(const ZVRtmp::Notify& message)
{
    ZVLOG_OBJ_DEBUG(this, "got Notify");
    boost::shared_ptr<ZVRtmpConnListener> l(m_listener);
    l->onNotify(message);
}

void ZVRtmpConn::onFlvTags(const ZVRtmp::FlvTags& message)
{
    ZVLOG_OBJ_DEBUG(this, "got FLV tags");
    boost::shared_ptr<ZVRtmpConnListener> l(m_listener);
    l->onFlvTags(message);
}

// ---- answers ----

boost::shared_ptr<ZVRtmp::Object> ZVRtmpConn::createResult(double transaction)
{
    ZVAmf0::DataList v;
    v.push_back(str("_result"));
    v.push_back(num(transaction));
    v.push_back(boost::make_shared<ZVAmf0::Null>());
    v.push_back(num(1));
    return invoke(3, 0, v);
}

boost::shared_ptr<ZVRtmp::Object> ZVRtmpConn::createStatus(const std::string& code, const std::string& details,
                                                          const std::string& description)
{
    boost::shared_ptr<ZVAmf0::Object> info = boost::make_shared<ZVAmf0::Object>();
    info->addProperty("level", "status");
    info->addProperty("code", code);
    info->addProperty("details", details);
    info->addProperty("description", description);
    info->addProperty("clientId", 1.0);
    ZVAmf0::DataList v;
    v.push_back(str("onStatus"));
    v.push_back(num(1));
    v.push_back(boost::make_shared<ZVAmf0::Null>());
    v.push_back(info);
    return invoke(4, 1, v);
}

boost::shared_ptr<ZVRtmp::Object> ZVRtmpConn::createStartedPlaying(const std::string& name)
{
    return createStatus("NetStream.Play.Start", name, "Started playing " + name + ".");
}

boost::shared_ptr<ZVRtmp::Object> ZVRtmpConn::createSeeking(unsigned int time, const std::string& name)
{
    return createStatus("NetStream.Seek.Notify", name,
                        "Seeking " + boost::lexical_cast<std::string>(time) + " (stream ID: 1).");
}

// Sends the delayed success answer to connect, using the transaction number saved by
// handleConnect. The state moves to Connected only after the sends, so an exception leaves it in
// Binding and mediaInitialized closes the connection.
void ZVRtmpConn::sendBWDone()
{
    // Only the first readiness of the manager answers the connect: a second
    // one would take a playing connection back to the connected state.
    if (m_state != State::Binding)
        return;
    ZVAmf0::DataList bw;
    bw.push_back(str("onBWDone"));
    bw.push_back(num(2));
    bw.push_back(boost::make_shared<ZVAmf0::Null>());
    send(invoke(3, 0, bw));

    boost::shared_ptr<ZVRtmp::ServerBW> window = boost::make_shared<ZVRtmp::ServerBW>(2, 0, false, 4, 0);
    window->bandwidth = 131072;
    send(window);
    send(boost::make_shared<ZVRtmp::Ping>(ZVRtmp::Ping::CLEAR_STREAM, 0));

    boost::shared_ptr<ZVAmf0::Object> info = boost::make_shared<ZVAmf0::Object>();
    info->addProperty("level", "status");
    info->addProperty("code", "NetConnection.Connect.Success");
    info->addProperty("description", "Connection succeeded.");
    if (m_objectEncoding)
        info->addProperty("objectEncoding", *m_objectEncoding);
    ZVAmf0::DataList v;
    v.push_back(str("_result"));
    v.push_back(num(m_connectTransaction));
    v.push_back(boost::make_shared<ZVAmf0::Null>());
    v.push_back(info);
    send(invoke(3, 0, v));
    setState(State::Connected);
}

// Announces the start of playback and requests the first frame. The frame comes last so that the
// player has seen the reset and start messages before any media.
void ZVRtmpConn::respPlay()
{
    ZVLOG_OBJ_DEBUG(this, "handling a play command");
    // The message has to leave under the old chunk size, since the player applies the new one only
    // after reading it. Changing the writer first would make the two sides disagree on where
    // chunks end.
    send(boost::make_shared<ZVRtmp::ChunkSize>(PLAY_CHUNK_SIZE));
    m_writer->chunkSize = PLAY_CHUNK_SIZE;
    send(boost::make_shared<ZVRtmp::Ping>(ZVRtmp::Ping::RESET_STREAM, 1));
    send(boost::make_shared<ZVRtmp::Ping>(ZVRtmp::Ping::CLEAR_STREAM, 1));
    send(createStatus("NetStream.Play.Reset", m_streamName, "Playing and resetting " + m_streamName + "."));
    send(createStartedPlaying(m_streamName));
    m_playStart = boost::posix_time::microsec_clock::universal_time();
    if (m_manager)
        m_manager->getNextFrame(false);
}

// Messages already queued go out before the pause notice. In Paused, onBytesSent requests no more
// frames, so the flow stops by itself. On resuming, the state is set before the manager is asked,
// or the chain of requests would not continue. The position sent by the player is not used.
void ZVRtmpConn::respPause(bool pause, boost::optional<double>)
{
    if (pause) {
        sendQueued(false);
        send(boost::make_shared<ZVRtmp::Ping>(ZVRtmp::Ping::CLEAR_BUFFER, 1));
        send(createStatus("NetStream.Pause.Notify", m_streamName, ""));
        setState(State::Paused);
    } else {
        send(boost::make_shared<ZVRtmp::Ping>(ZVRtmp::Ping::RESET_STREAM, 1));
        send(boost::make_shared<ZVRtmp::Ping>(ZVRtmp::Ping::CLEAR_STREAM, 1));
        send(createStatus("NetStream.Unpause.Notify", m_streamName, ""));
        m_playStart = boost::posix_time::microsec_clock::universal_time();
        setState(State::Playing);
        if (m_manager)
            m_manager->getNextFrame(true);
    }
}

// Only tells the player about the seek; it does not move the manager. respSeek does both for a
// player's request, while mediaSeek uses just this part because there the manager itself reports
// the seek.
void ZVRtmpConn::handleSeek(double time)
{
    ZVLOG_OBJ_DEBUG(this, "got seek, sending seeking to %f", time);
    send(boost::make_shared<ZVRtmp::Ping>(ZVRtmp::Ping::CLEAR_BUFFER, 1));
    send(boost::make_shared<ZVRtmp::Ping>(ZVRtmp::Ping::RESET_STREAM, 1));
    send(boost::make_shared<ZVRtmp::Ping>(ZVRtmp::Ping::CLEAR_STREAM, 1));
    // Negative times and NaN fail the comparison and become 0, as converting them to an unsigned
    // integer would be undefined. Fractions are cut off: 1234.7 is reported as 1234.
    const unsigned int whole = time > 0 ? static_cast<unsigned int>(time) : 0;
    send(createSeeking(whole, m_streamName));
    send(createStartedPlaying(m_streamName));
    m_playStart = boost::posix_time::microsec_clock::universal_time();
}

void ZVRtmpConn::respSeek(double time)
{
    // The notices go first, so that media from the new position reaches the player behind them.
    handleSeek(time);
    if (m_manager)
        m_manager->seek(time);
}

void ZVRtmpConn::sendComplete()
{
    boost::shared_ptr<ZVAmf0::ECMAArray> status = boost::make_shared<ZVAmf0::ECMAArray>();
    status->addProperty("level", "status");
    status->addProperty("code", "NetStream.Play.Complete");
    // Without a transfer, for instance after leaveTransfer, the size is reported as 0 rather than
    // looked up.
    status->addProperty("bytes", static_cast<double>(m_transfer && m_access ? m_access->getTotalSize(m_transfer) : 0));
    status->addProperty("duration", 1.0);
    ZVAmf0::DataList v;
    v.push_back(str("onPlayStatus"));
    v.push_back(status);
    send(boost::make_shared<ZVRtmp::Notify>(4, 0, false, 0, v));
    send(boost::make_shared<ZVRtmp::Ping>(ZVRtmp::Ping::CLEAR_BUFFER, 1));
    send(createStatus("NetStream.Play.Stop", m_streamName, "Stopped playing " + m_streamName + "."));
}

// ---- binding and the media manager ----

void ZVRtmpConn::sendPackageUrlResponse(ZVResult result, const ZVTorrentHash& hash)
{
    if (finished())
        return;
    if (result != ZV_OK) {
        reject();
        return;
    }
    m_hash = boost::make_shared<ZVTorrentHash>(hash);
    setState(State::Binding);
    scheduleAssign(m_timing.assignSeconds, 0);
}

void ZVRtmpConn::scheduleAssign(int secondsLeft, unsigned int delayMs)
{
    m_core.sched(ZVRtmpConnTryAssignTorrent(*this, secondsLeft), delayMs, this);
}

// Makes one binding attempt: 1 means bound, -1 means refused for good, and other values mean try
// again later. An exception leaves the result at -1 and so counts as a refusal.
void ZVRtmpConn::tryAssignTorrent(int secondsLeft)
{
    if (finished())
        return;
    int result = -1;
    try {
        result = assignTorrent();
    } catch (const ZVException& e) {
        ZVLOG_OBJ_WARN(this, "got exception %s", e.toStr().c_str());
    } catch (const std::exception& e) {
        ZVLOG_OBJ_WARN(this, "got exception %s", e.what());
    } catch (...) {
        ZVLOG_OBJ_WARN(this, "got an unknown exception while binding");
    }
    if (result == 1 || finished())
        return;
    // -1 can never turn into a binding (a refused key or MIME type, or a
    // holder that does not bind): the player hears of it at once.
    if (result == -1 || secondsLeft <= 0) {
        reject();
        return;
    }
    // The budget drops by 2 per attempt whatever assignRetryMs is. Starting at 10, attempts run
    // with 10, 8, 6, 4, 2 and 0 left, and the player is refused after the sixth.
    scheduleAssign(secondsLeft - 2, m_timing.assignRetryMs);
}

// Asks the listener for the transfer, prepares the decrypter if one is needed and creates the
// media manager. m_manager is set only after all checks have passed, so other methods can take its
// presence as proof of a finished binding.
int ZVRtmpConn::assignTorrent()
{
    ZVTorrent* torrent = 0;
    boost::shared_ptr<ZVRtmpConnListener> l(m_listener);
    const int bound = l->onAssignTorrent(*this, &torrent);
    if (bound != 1)
        return bound;
    // Stored before the checks below, so that the destructor can withdraw disk work for this
    // transfer even if the binding fails further on.
    m_transfer = torrent;

    if (!m_key.empty()) {
        try {
            // The key is hex in the URL, is decrypted with the torrent hash, and the result is hex
            // again, so it is decoded twice. m_hash must therefore be set before a binding is
            // attempted.
            const std::string plain = ZVUtil_decryptSKey(ZVUtil_hexDecode(m_key), *m_hash);
            m_streamKey = ZVUtil_hexDecode(plain);
        } catch (...) {
            // Whatever the key's text does to the decoders, it is only a bad key.
            ZVLOG_OBJ_ERROR(this, "Bad encryption key in URL");
            return -1;
        }
    }
    if (m_access->encryptsOnDisk(m_transfer) && !m_streamKey.empty()) {
        const std::vector<char> start = m_access->getEncStart(m_transfer);
        // The cipher reads exactly this many bytes of each: a shorter key
        // from the URL must not make it read past the end.
        if (m_streamKey.size() != ZVStreamEncrypter::KEY_SIZE || start.size() != ZVStreamEncrypter::START_SIZE) {
            ZVLOG_OBJ_ERROR(this, "Bad encryption key in URL");
            return -1;
        }
        m_decrypter = boost::make_shared<ZVStreamEncrypter>(&m_streamKey[0], &start[0]);
        if (m_access->checkKey(m_transfer, m_decrypter.get()) != ZV_OK) {
            ZVLOG_OBJ_ERROR(this, "Bad encryption key in URL");
            m_decrypter.reset();
            return -1;
        }
    }
    if (!knownMimeType(m_mimeType)) {
        ZVLOG_OBJ_WARN(this, "invalid mime type %s", m_mimeType.c_str());
        return -1;
    }
    boost::shared_ptr<ZVRtmpMediaManagerListener> managerListener =
        boost::make_shared<ZVRtmpConnMediaManagerListener>(*this);
    // The manager receives a plain pointer to the decrypter, or null if none was made. m_decrypter
    // keeps the ownership and must not be replaced while this manager lives.
    boost::shared_ptr<ZVRtmpMediaManager> manager =
        m_access->createMediaManager(m_mimeType, m_core, m_transfer, m_decrypter.get(), m_live, managerListener);
    if (!manager) {
        ZVLOG_OBJ_WARN(this, "no media manager for %s", m_mimeType.c_str());
        return -1;
    }
    m_manager = manager;
    return 1;
}

void ZVRtmpConn::mediaInitialized()
{
    if (finished())
        return;
    try {
        sendBWDone();
    } catch (const ZVException& e) {
        ZVLOG_OBJ_WARN(this, "got exception %s", e.toStr().c_str());
        closeLater();
    }
}

// Queues a message from the manager and sends it at once if nothing else is waiting. With others
// ahead of it, it is only appended, so that order is kept; the loop in sendQueued that is emptying
// the queue reaches it in turn.
void ZVRtmpConn::mediaSend(const boost::shared_ptr<ZVRtmp::Object>& msg, const boost::posix_time::time_duration& offset)
{
    if (finished())
        return;
    m_sendQueue.push_back(boost::make_tuple(msg, offset));
    if (m_sendQueue.size() != 1)
        return;
    try {
        sendQueued(false);
    } catch (const ZVException& e) {
        ZVLOG_OBJ_WARN(this, "got exception %s", e.toStr().c_str());
        closeLater();
    }
}

void ZVRtmpConn::mediaComplete()
{
    if (finished())
        return;
    // A live stream that has ended gives nothing more, whatever the player
    // asks: it hears the end and the connection goes, so that a player that
    // does not act on the status messages ends too.
    if (m_manager && m_mimeType == "video/x-zelvo-live") {
        endOfStream("the live stream has ended");
        return;
    }
    try {
        // For recorded media the connection stays open after the completion messages, so the
        // player may still seek back or play again.
        sendQueued(false);
        sendComplete();
    } catch (const ZVException& e) {
        ZVLOG_OBJ_WARN(this, "got exception %s", e.toStr().c_str());
        closeLater();
    }
}

void ZVRtmpConn::mediaError()
{
    if (finished())
        return;
    ZVLOG_OBJ_WARN(this, "got an error from media manager, closing rtmp connection");
    // The manager is still inside its own call: it must not lose its owner there.
    closeLater();
}

void ZVRtmpConn::mediaSeek(double ms)
{
    if (finished())
        return;
    try {
        handleSeek(ms);
    } catch (const ZVException& e) {
        ZVLOG_OBJ_WARN(this, "got exception %s", e.toStr().c_str());
        closeLater();
    }
}

// Empties the queue in order without holding anything back; the stored offsets serve only the
// debug log.
void ZVRtmpConn::sendQueued(bool)
{
    while (!m_sendQueue.empty()) {
        const boost::shared_ptr<ZVRtmp::Object> msg = m_sendQueue.front().get<0>();
        const boost::posix_time::time_duration offset = m_sendQueue.front().get<1>();
        if (ZVLog_logDebug) {
            // Special values such as not_a_date_time have no meaningful millisecond count, so they
            // are kept out of the arithmetic.
            if (!offset.is_special()) {
                const long long at = offset.total_milliseconds();
                const long long elapsed =
                    (boost::posix_time::microsec_clock::universal_time() - m_playStart).total_milliseconds();
                ZVLOG_OBJ_DEBUG(this, "time_from_base is %lld", at);
                // The wait is only logged. With an offset of 5000 ms, a buffer of 1000 and 3000 ms
                // elapsed, it shows 5000 - 1000 - 3000 = 1000 ms.
                ZVLOG_OBJ_DEBUG(this, "Don't wait - clock from start %lld ms, time_from_base %lld ms, wait %lld ms", elapsed, at,
                                at - m_buffer - elapsed);
            } else {
                ZVLOG_OBJ_DEBUG(this, "Don't wait");
            }
        }
        // The entry is removed before it is sent, and msg is a copy that keeps the object alive.
        // If send() leads to another mediaSend or sendQueued, or throws, this message is no longer
        // in the queue and cannot go out twice.
        m_sendQueue.erase(m_sendQueue.begin());
        send(msg);
    }
}

// Drives playback: once the socket has written everything, the manager is asked for the next
// frame. The pace thus follows what the player takes in, and unsent data does not pile up. Nothing
// is requested while bytes or queued messages remain, or outside Playing.
ZVSocketStatus ZVRtmpConn::onBytesSent(unsigned long sent, unsigned long queued)
{
    if (finished() || queued != 0 || !m_manager)
        return ZV_SOCKET_CONTINUE;
    ZVLOG_OBJ_DEBUG(this, "onBytesSent send %u, left %u, state %u, queuedSends %u", static_cast<unsigned int>(sent), 0u,
                    static_cast<unsigned int>(m_state), static_cast<unsigned int>(m_sendQueue.size()));
    if (m_state != State::Playing || !m_sendQueue.empty())
        return ZV_SOCKET_CONTINUE;
    ZVLOG_OBJ_DEBUG(this, "getting next frame");
    try {
        m_manager->getNextFrame(false);
    } catch (const ZVException& e) {
        ZVLOG_OBJ_WARN(this, "got exception %s", e.toStr().c_str());
        // Closing directly is possible here because the call comes from the socket, not from the
        // manager, whose own call has already ended with the exception.
        close();
        return ZV_SOCKET_STOP;
    }
    return ZV_SOCKET_CONTINUE;
}

// Passes news of an arrived piece to the manager, which may have been waiting for it. Before the
// binding and after the end there is no one to tell, so the call is dropped; the two methods below
// do the same.
void ZVRtmpConn::notifyStream(uint32_t piece)
{
    if (m_manager && !finished())
        m_manager->pieceArrived(piece);
}

void ZVRtmpConn::notifyEndPiece(uint32_t piece)
{
    if (m_manager && !finished())
        m_manager->notifyEndPiece(piece);
}

void ZVRtmpConn::gotTracker()
{
    if (m_manager && !finished())
        m_manager->notifyTracker();
}
