/*
 * Turns the bytes queued in a chain into listener calls for the handshake, the peer id and the
 * messages after it. read() loops over the chain, and m_state picks the step, moving from
 * handshake head to peer id to messages, where it stays. A step consumes its bytes only when they
 * are complete and the listener has accepted them; an incomplete one leaves them queued for the
 * next read. The body of a large block can be gathered in a buffer the caller picks:
 * partialBlock() describes the unfinished block, and setBlockPlace() names the buffer for it.
 */
#include "ZVPeerWireReader.h"

#include <algorithm>
#include <cstring>

#include "ZVBuf.h"
#include "ZVBufChain.h"
#include "ZVByteRange.h"
#include "ZVLog.h"
#include "ZVNetAddr.h"
#include "ZVPeerSockListener.h"
#include "ZVPeerWire.h"
#include "ZVTorrentHash.h"
#include "ZVUtil.h"

namespace {

// A scratch buffer grown for one large message is given back afterwards, so
// an idle connection does not keep megabytes; one that holds a 64 KiB block
// with its header stays, as a bulk stream spans reads with such blocks.
const uint32_t KEPT_SCRATCH = 128 * 1024;

inline uint32_t u32At(const char* p)
{
    return ZVUtil_parseInt(p);
}

} // namespace

ZVPeerWireReader::ZVPeerWireReader()
    : m_state(State::HandshakeHead), m_discard(false), m_inRead(false), m_reason(ZV_PARSE_REASON_NONE), m_bodyMark(ZV_PIECE_MSG_HEAD), m_copied(0),
      m_scratchSize(0)
{
}

ZVPeerWireReader::~ZVPeerWireReader() {}

ZVParseResult ZVPeerWireReader::read(ZVBufChain& chain, ZVPeerSockListener& listener, const ZVNetAddr& peer,
                                     uint32_t* consumed)
{
    *consumed = 0;
    // A listener that makes the channel deliver again (setReadable from a
    // handler) must not start a second pass over bytes the first one holds.
    if (m_inRead)
        return ZV_PARSE_MORE;
    // Nothing behind a broken step can be trusted.
    if (m_reason != ZV_PARSE_REASON_NONE)
        return ZV_PARSE_BAD;
    // Discarded bytes count as consumed, but the listener is not told of them.
    if (m_discard) {
        *consumed = chain.size();
        chain.consume(chain.size());
        return ZV_PARSE_MORE;
    }
    m_inRead = true;
    ZVParseResult outcome = ZV_PARSE_MORE;
    uint32_t total = 0;
    // Handshake and peer id bytes; messages report their own.
    uint32_t unreported = 0;
    // One read can finish the handshake and go on to deliver several messages; the loop ends when
    // a step lacks bytes, fails or hands over.
    while (chain.size() > 0) {
        uint32_t used = 0;
        Step step;
        switch (m_state) {
        case State::HandshakeHead:
            step = readHandshakeHead(chain, listener, peer, &used);
            unreported += used;
            break;
        case State::PeerId:
            step = readPeerId(chain, listener, &used);
            unreported += used;
            break;
        default:
            step = readMessage(chain, listener, &used);
            break;
        }
        total += used;
        if (step == Step::NeedMore)
            break;
        if (step == Step::Refused) {
            outcome = ZV_PARSE_DONE;
            break;
        }
        if (step == Step::Bad) {
            outcome = ZV_PARSE_BAD;
            break;
        }
        // A listener call inside the step may have switched the reader to discarding, so what is
        // still queued is dropped here and no further message is delivered.
        if (m_discard) {
            total += chain.size();
            chain.consume(chain.size());
            break;
        }
    }
    m_inRead = false;
    releaseLargeScratch();
    *consumed = total;
    // Handshake and peer id bytes are reported in one call per read, and not at all when the read
    // ends with a hand-over or a failure.
    if (outcome == ZV_PARSE_MORE && unreported > 0)
        listener.onBytesReceived(unreported);
    return outcome;
}

ZVPeerWireReader::Step ZVPeerWireReader::readHandshakeHead(ZVBufChain& chain, ZVPeerSockListener& listener,
                                                           const ZVNetAddr& peer, uint32_t* used)
{
    const unsigned int p = static_cast<unsigned char>(chain.at(0));
    // The first byte is the length of the protocol string. The byte that starts a TLS record is
    // refused here even if it would pass as a length.
    if (p == 0 || p == ZV_HANDSHAKE_TLS_RECORD_BYTE || p > ZV_HANDSHAKE_MAX_PROTOCOL_LEN) {
        ZVLOG_OBJ_DEBUG(this, "protocol string length %u refused", p);
        return bad(ZV_PARSE_REASON_SYNTAX);
    }
    // Whatever of the protocol string is here must already be one of ours:
    // a peer trickling anything else would hold its place among the
    // connections awaiting a handshake until the handshake time-out.
    char start[1 + ZV_PROTOCOL_BITTORRENT_LEN];
    // With 6 bytes queued and p = 19, have is 5: the bytes behind the length byte. The copy takes
    // the length byte as well, which is why the match begins at start + 1.
    const uint32_t have = std::min<uint32_t>(chain.size() - 1, std::min<uint32_t>(p, sizeof(start) - 1));
    chain.copy(1 + have, start);
    if (ZVPeerWire_matchProtocol(start + 1, p, have) == nullptr) {
        ZVLOG_OBJ_DEBUG(this, "refused: %u bytes of a protocol string of length %u are none of ours", have, p);
        return bad(ZV_PARSE_REASON_SYNTAX);
    }
    // The head is the length byte, the protocol string, the reserved bytes and the torrent hash.
    // Until all of it is queued nothing is consumed, so the next read begins again at the length
    // byte.
    const uint32_t need = 1 + p + ZV_HANDSHAKE_HEAD_TAIL;
    if (chain.size() < need)
        return Step::NeedMore;
    const char* head = contiguous(chain, need);
    const ZVByteRange protocol(head + 1, p);
    const ZVByteRange reserved(head + 1 + p, ZV_HANDSHAKE_RESERVED_LEN);
    const ZVTorrentHash hash(reinterpret_cast<const unsigned char*>(head + 1 + p + ZV_HANDSHAKE_RESERVED_LEN));
    ZVNetCore* core = nullptr;
    const ZVResult r = listener.onPartialHandshake(protocol, reserved, hash, peer, &core);
    if (r != ZV_OK) {
        ZVLOG_OBJ_DEBUG(this, "onPartialHandshake returned %s", ZVResult_name(r));
        return bad(ZV_PARSE_REASON_REFUSED);
    }
    m_state = State::PeerId;
    if (core != nullptr && listener.onHandover() == ZV_OK) {
        ZVLOG_OBJ_DEBUG(this, "hand-over refused");
        return Step::Refused;
    }
    // Consumed only after the listener calls, because protocol and reserved point into the chain's
    // own buffer or the scratch copy.
    chain.consume(need);
    *used = need;
    return Step::Done;
}

ZVPeerWireReader::Step ZVPeerWireReader::readPeerId(ZVBufChain& chain, ZVPeerSockListener& listener, uint32_t* used)
{
    if (chain.size() < ZV_PEER_ID_LEN)
        return Step::NeedMore;
    char pid[ZV_PEER_ID_LEN];
    chain.copy(ZV_PEER_ID_LEN, pid);
    const ZVResult r = listener.onPeerId(pid);
    if (r != ZV_OK) {
        ZVLOG_OBJ_DEBUG(this, "onPeerId returned %s", ZVResult_name(r));
        return bad(ZV_PARSE_REASON_REFUSED);
    }
    // From here on each step is a message; no path in this reader leads back to the handshake.
    m_state = State::Messages;
    chain.consume(ZV_PEER_ID_LEN);
    *used = ZV_PEER_ID_LEN;
    return Step::Done;
}

// Handles one message at the front of the chain: checks its length, reports block bytes that have
// newly arrived, and once the whole message is queued delivers it, either from the place set for
// it or through dispatch().
ZVPeerWireReader::Step ZVPeerWireReader::readMessage(ZVBufChain& chain, ZVPeerSockListener& listener, uint32_t* used)
{
    const uint32_t buffered = chain.size();
    if (buffered < ZV_PEER_MSG_LEN_PREFIX)
        return Step::NeedMore;
    // One byte longer than the prefix, to see the message id before the rest arrives. After a
    // message of length 0 that byte already belongs to the next message, so the id is tested for a
    // piece only together with a length above ZV_PIECE_MSG_HEAD.
    char prefix[ZV_PEER_MSG_LEN_PREFIX + 1];
    const bool haveId = buffered > ZV_PEER_MSG_LEN_PREFIX;
    chain.copy(haveId ? ZV_PEER_MSG_LEN_PREFIX + 1 : ZV_PEER_MSG_LEN_PREFIX, prefix);
    const uint32_t length = u32At(prefix);
    // Compared before adding the prefix, so 0xFFFFFFFF cannot wrap around.
    if (length > ZV_PEER_MSG_MAX_LENGTH) {
        const unsigned long long size = static_cast<unsigned long long>(length) + ZV_PEER_MSG_LEN_PREFIX;
        if (haveId)
            ZVLOG_OBJ_WARN(this, "message too big, size is %llu, msgid is %d. disconnecting",
                       size, (int)static_cast<signed char>(prefix[ZV_PEER_MSG_LEN_PREFIX]));
        else
            ZVLOG_OBJ_WARN(this, "message too big, size is %llu, no msgid yet. disconnecting",
                       size);
        return bad(ZV_PARSE_REASON_TOO_LARGE);
    }
    const uint32_t whole = length + ZV_PEER_MSG_LEN_PREFIX;
    // Block bytes go out for rates as they arrive, never more than the block.
    if (haveId && prefix[ZV_PEER_MSG_LEN_PREFIX] == ZV_PEER_MSG_PIECE && length > ZV_PIECE_MSG_HEAD) {
        m_blockSeen = true;
        const uint32_t arrived = std::min(buffered - ZV_PEER_MSG_LEN_PREFIX, length);
        // m_bodyMark is how far into the message the reports have come, starting behind the piece
        // header. With a 4-byte prefix, a 9-byte header and length 16393, 1013 bytes queued report
        // 1000; when 5013 are queued, the next report is 4000. Without the mark each read would
        // count the earlier bytes again.
        if (arrived > m_bodyMark) {
            listener.onBodyBytes(arrived - m_bodyMark);
            m_bodyMark = arrived;
        }
    }
    if (buffered < whole)
        return Step::NeedMore;
    if (m_place) {
        // The place serves only the piece message that starts at stream position m_placeAt and
        // whose block fits behind m_placeOffset. The sum is taken in 64 bits, so a large offset
        // cannot wrap and pass the test.
        if (m_placeAt == chain.consumed() && prefix[ZV_PEER_MSG_LEN_PREFIX] == ZV_PEER_MSG_PIECE &&
            length > ZV_PIECE_MSG_HEAD &&
            static_cast<uint64_t>(m_placeOffset) + (length - ZV_PIECE_MSG_HEAD) <= m_place->length)
            return readPlacedBlock(chain, length, listener, used);
        m_place.reset();  // for a message that is gone, or not this block's size
    }
    // msg points into the chain or the scratch buffer, so the chain must not be consumed before
    // dispatch() has returned.
    const char* msg = contiguous(chain, whole);
    // Reported before dispatch, so the bytes count even when the listener then refuses the
    // message.
    listener.onBytesReceived(whole);
    const Step step = dispatch(msg + ZV_PEER_MSG_LEN_PREFIX, length, listener);
    if (step != Step::Done)
        return step;
    // The next block's progress starts behind its own header again.
    m_bodyMark = ZV_PIECE_MSG_HEAD;
    chain.consume(whole);
    *used = whole;
    return Step::Done;
}

// Sorts by length first: 0 is a keep-alive, 1 an id alone, anything longer an id with a payload. A
// known id in the wrong group, such as a choke with a payload, therefore ends as unsupported.
// Consuming the message is left to readMessage().
ZVPeerWireReader::Step ZVPeerWireReader::dispatch(const char* msg, uint32_t length, ZVPeerSockListener& listener)
{
    if (length == 0) {
        listener.onKeepAlive();
        return Step::Done;
    }
    // Taken as signed, so a byte of 0xFF is id -1 in the comparisons and in the log.
    const signed char id = static_cast<signed char>(msg[0]);
    const char* payload = msg + 1;
    const uint32_t payloadLength = length - 1;
    ZVResult r;
    if (length == 1) {
        switch (id) {
        case ZV_PEER_MSG_CHOKE: r = listener.onChoke(); break;
        case ZV_PEER_MSG_UNCHOKE: r = listener.onUnchoke(); break;
        case ZV_PEER_MSG_INTERESTED: r = listener.onInterested(); break;
        case ZV_PEER_MSG_NOT_INTERESTED: r = listener.onNotInterested(); break;
        case ZV_PEER_MSG_METAINFO_REQUEST: r = listener.onMetaInfoRequest(); break;
        case ZV_PEER_MSG_SP_TOKEN_RETRY: r = listener.onSpTokenRetry(); break;
        default:
            ZVLOG_OBJ_DEBUG(this, "invalid message %d of length 1", (int)id);
            listener.onInvalidMsg();
            return bad(ZV_PARSE_REASON_UNSUPPORTED);
        }
    } else {
        bool lengthOk = true;
        switch (id) {
        case ZV_PEER_MSG_HAVE:
            // The id byte and one 32-bit number.
            lengthOk = length == 5;
            r = lengthOk ? listener.onHave(u32At(payload)) : ZV_FAILURE;
            break;
        case ZV_PEER_MSG_BITFIELD:
            r = listener.onBitField(payload, payloadLength);
            break;
        case ZV_PEER_MSG_REQUEST:
        case ZV_PEER_MSG_CANCEL:
            // The id byte and three 32-bit numbers: 1 + 3 * 4 = 13.
            lengthOk = length == 13;
            if (!lengthOk)
                r = ZV_FAILURE;
            else if (id == ZV_PEER_MSG_REQUEST)
                r = listener.onRequest(u32At(payload), u32At(payload + 4), u32At(payload + 8));
            else
                r = listener.onCancel(u32At(payload), u32At(payload + 4), u32At(payload + 8));
            break;
        case ZV_PEER_MSG_PIECE:
            // A piece message with a header but no block bytes counts as a bad length.
            lengthOk = length > ZV_PIECE_MSG_HEAD;
            r = lengthOk ? listener.onPiece(u32At(payload), u32At(payload + 4), msg + ZV_PIECE_MSG_HEAD,
                                            length - ZV_PIECE_MSG_HEAD)
                         : ZV_FAILURE;
            break;
        case ZV_PEER_MSG_EXTENSION:
            // The length is at least 2 here, so payload[0] exists; the data behind it may be 0
            // bytes long.
            r = listener.onExtensionMessage(payload[0], payload + 1, payloadLength - 1);
            break;
        case ZV_PEER_MSG_METAINFO_RESPONSE:
            r = listener.onMetaInfoResponse(payload, payloadLength);
            break;
        case ZV_PEER_MSG_PREFERRED_BLOCK_SIZE:
            lengthOk = length == 5;
            r = lengthOk ? listener.onPreferredBlockSize(u32At(payload)) : ZV_FAILURE;
            break;
        default:
            ZVLOG_OBJ_DEBUG(this, "invalid message %d of length %u", (int)id, length);
            listener.onInvalidMsg();
            return bad(ZV_PARSE_REASON_UNSUPPORTED);
        }
        // Comes before the test of r: a bad length sets r to ZV_FAILURE without calling the
        // listener, and must be recorded as a syntax error, not as a refusal.
        if (!lengthOk) {
            ZVLOG_OBJ_WARN(this, "message %d has a bad length %u", (int)id, length);
            return bad(ZV_PARSE_REASON_SYNTAX);
        }
    }
    if (r != ZV_OK) {
        ZVLOG_OBJ_DEBUG(this, "message %d refused: %s", (int)id, ZVResult_name(r));
        return bad(ZV_PARSE_REASON_REFUSED);
    }
    return Step::Done;
}

// Delivers a piece message whose body belongs in the buffer given to setBlockPlace(). The header
// is copied out, body bytes not yet at their spot are moved there, and onPiece() gets a pointer
// into that buffer. readMessage() has already checked that the whole message is queued and that
// the block fits.
ZVPeerWireReader::Step ZVPeerWireReader::readPlacedBlock(ZVBufChain& chain, uint32_t length,
                                                         ZVPeerSockListener& listener, uint32_t* used)
{
    const uint32_t head = ZV_PEER_MSG_LEN_PREFIX + ZV_PIECE_MSG_HEAD;
    const uint32_t whole = length + ZV_PEER_MSG_LEN_PREFIX;
    const uint32_t blockLength = length - ZV_PIECE_MSG_HEAD;
    // Held through the call: the listener may set the next place.
    boost::shared_ptr<ZVBuf> place;
    place.swap(m_place);
    char* const to = place->data + m_placeOffset;
    char h[head];
    chain.copy(head, h);
    // What arrived before the place was set, or some other way, is moved to
    // its spot; what the channel read there stays.
    uint32_t at = 0;
    for (const ZVBufChain::Piece& p : chain.buffers()) {
        if (at >= whole)
            break;
        // at is the message offset where this buffer starts. With a head of 13 and a first buffer
        // of 20 bytes, from is 13 and end is 20, so 7 bytes go to the start of the place; the next
        // buffer starts at 20 and lands at to + 7. Bytes of a following message lie past whole and
        // are left alone.
        const uint32_t from = std::max(at, head);
        const uint32_t end = std::min(at + p.length, whole);
        if (from < end) {
            const char* src = p.bytes() + (from - at);
            char* dst = to + (from - head);
            if (src != dst) {
                // The source may lie in the same buffer as the target and overlap it, so memcpy
                // would not do.
                std::memmove(dst, src, end - from);
                m_copied += end - from;
            }
        }
        at += p.length;
    }
    listener.onBytesReceived(whole);
    const ZVResult r = listener.onPiece(u32At(h + ZV_PEER_MSG_LEN_PREFIX + 1), u32At(h + ZV_PEER_MSG_LEN_PREFIX + 5),
                                        to, blockLength);
    if (r != ZV_OK) {
        ZVLOG_OBJ_DEBUG(this, "message %d refused: %s", (int)ZV_PEER_MSG_PIECE, ZVResult_name(r));
        return bad(ZV_PARSE_REASON_REFUSED);
    }
    m_bodyMark = ZV_PIECE_MSG_HEAD;
    chain.consume(whole);
    *used = whole;
    return Step::Done;
}

// Describes the piece message at the front when its header is complete but its body is not, so the
// caller can choose where the rest goes. *queued is the number of body bytes already in the chain.
// In every other case, a read in progress included, it returns false and leaves the outputs
// unwritten.
bool ZVPeerWireReader::partialBlock(const ZVBufChain& chain, uint32_t* piece, uint32_t* begin, uint32_t* length,
                                    uint32_t* queued) const
{
    const uint32_t head = ZV_PEER_MSG_LEN_PREFIX + ZV_PIECE_MSG_HEAD;
    if (m_state != State::Messages || m_discard || m_inRead || m_reason != ZV_PARSE_REASON_NONE ||
        chain.size() < head)
        return false;
    char h[head];
    chain.copy(head, h);
    const uint32_t messageLength = u32At(h);
    // The upper limit is tested before the prefix is added, so the sum in the last test cannot
    // wrap.
    if (h[ZV_PEER_MSG_LEN_PREFIX] != ZV_PEER_MSG_PIECE || messageLength <= ZV_PIECE_MSG_HEAD ||
        messageLength > ZV_PEER_MSG_MAX_LENGTH || chain.size() >= messageLength + ZV_PEER_MSG_LEN_PREFIX)
        return false;
    *piece = u32At(h + ZV_PEER_MSG_LEN_PREFIX + 1);
    *begin = u32At(h + ZV_PEER_MSG_LEN_PREFIX + 5);
    *length = messageLength - ZV_PIECE_MSG_HEAD;
    *queued = chain.size() - head;
    return true;
}

// at is the value chain.consumed() has where the block's message starts, and offset is where the
// block begins in buf. The reader shares ownership until that message is delivered or another
// complete message shows the place to be stale. A null buf means no place.
void ZVPeerWireReader::setBlockPlace(const boost::shared_ptr<ZVBuf>& buf, uint32_t offset, uint64_t at)
{
    m_place = buf;
    m_placeOffset = offset;
    m_placeAt = at;
}

// Gives the first n bytes of the chain as one run: in place when the first buffer holds them all,
// otherwise copied to the scratch buffer. The chain must hold at least n bytes. The pointer is
// good only until the chain is consumed or the scratch is filled again.
const char* ZVPeerWireReader::contiguous(const ZVBufChain& chain, uint32_t n)
{
    const ZVBufChain::Piece& front = chain.buffers().front();
    if (front.length >= n)
        return front.bytes();
    if (m_scratchSize < n) {
        // Grows by at least half again, so a run of growing messages does not
        // reallocate each time; the size limit caps it.
        const uint32_t size = std::min(std::max(n, m_scratchSize + m_scratchSize / 2), ZV_PEER_MSG_MAX_SIZE);
        // The old contents are not carried over, since the copy below fills the buffer afresh.
        // From 1000 bytes, a need of 1100 gives 1500 and a need of 4000 gives 4000.
        m_scratch.reset(new char[size]);
        m_scratchSize = size;
    }
    chain.copy(n, m_scratch.get());
    m_copied += n;
    return m_scratch.get();
}

// Called by read() after its loop, when no pointer from contiguous() is in use any more.
void ZVPeerWireReader::releaseLargeScratch()
{
    if (m_scratchSize > KEPT_SCRATCH) {
        m_scratch.reset();
        m_scratchSize = 0;
    }
}
