/*
 * Speaks the live-stream extension on one peer connection, where pieces have no fixed size and new
 * ones keep appearing. Outgoing messages are a type letter followed by big-endian fields; the
 * on... handlers take the body after that letter, check its length and then pass the result to the
 * download, the upload or the layout. Piece places learned from peers pass through
 * takeLivePieceInfo or onPropBlockResponse before reaching the layout, and livePieceLimit bounds
 * how far ahead they may lie. The set of asked sizes links sendRequestSizes to the answers, and
 * startSendBlock must be followed by endBlock.
 */
#include "ZVSwarmConnLive.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "ZVBitField.h"
#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVConnMan.h"
#include "ZVDownload.h"
#include "ZVDownloader.h"
#include "ZVException.h"
#include "ZVExtensionManager.h"
#include "ZVFileLayout.h"
#include "ZVLivePiece.h"
#include "ZVLiveStreamLayout.h"
#include "ZVLog.h"
#include "ZVPeerSock.h"
#include "ZVPieceView.h"
#include "ZVPropBlock.h"
#include "ZVRuntime.h"
#include "ZVSwarmConn.h"
#include "ZVSwarmTransfer.h"
#include "ZVUpload.h"

namespace {

// Reads 4 bytes without knowing where the message ends, so callers check the body length first.
uint32_t connLiveU32(const char* p) { return ZVByteRange(p, 4).toUint32(); }

uint64_t connLiveU64(const char* p) { return ZVByteRange(p, 8).toUint64(); }

// Writes the high byte first whatever the host's byte order: 0x01020304 goes out as 01 02 03 04.
void connLivePut32(std::string* out, uint32_t v)
{
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out->append(b, 4);
}

void connLivePut64(std::string* out, uint64_t v)
{
    connLivePut32(out, static_cast<uint32_t>(v >> 32));
    connLivePut32(out, static_cast<uint32_t>(v));
}

}  // namespace

// createdUs must be on the clock that onSizesRequest reads, in microseconds, because the two times
// are subtracted there.
ZVSwarmConnLive::ZVSwarmConnLive(ZVSwarmConn& conn, ZVPeerSock& sock, int64_t createdUs)
    : m_conn(conn), m_sock(sock),
      // The first piece-size request of a new peer is never too early.
      m_lastSizesRequest(createdUs - 2 * LIVE_SIZES_INTERVAL_US)
{
}

// Null means either that the connection has no transfer or that its layout is not a live one.
// Callers treat both as "no live stream".
ZVLiveStreamLayout* ZVSwarmConnLive::liveLayout() const
{
    ZVSwarmTransfer* t = m_conn.torrent();
    return t != nullptr ? dynamic_cast<ZVLiveStreamLayout*>(t->getLayout()) : nullptr;
}

// Switches live mode and, when turning it on, tells the peer where our window begins and what we
// hold. A call that changes nothing returns early, so the announcements go out once per switch.
void ZVSwarmConnLive::enableLive(bool on)
{
    ZVLiveStreamLayout* live = liveLayout();
    if (on == m_liveEnabled || live == nullptr)
        return;
    m_liveEnabled = on;
    ZVSwarmTransfer* t = m_conn.torrent();
    ZVDownloader* downloader = t->getDownloader();
    if (downloader != nullptr && m_conn.getDownload() != nullptr)
        downloader->enableLive(m_conn.getDownload(), on);
    if (!on)
        return;
    // A window that still starts at piece 0 has lost nothing, so there is no lowest index to
    // announce.
    if (live->lowIndex() != 0)
        sendLost(live->lowIndex());
    ZVPieceView* storage = t->getPieceView();
    if (storage != nullptr) {
        // The field counts from piece 0, not from the window's start. With low 4 and high 9 it has
        // 10 bits, and only 4 to 9 are looked up in storage. A high index of 0xFFFFFFFF stands for
        // no piece and gives a field of 0 bits, which is still sent.
        const unsigned int high = live->highIndex();
        const unsigned int bits = high == 0xFFFFFFFFu ? 0 : high + 1;
        ZVBitField have(bits, nullptr);
        for (unsigned int i = live->lowIndex(); i < bits; ++i)
            if (storage->hasPiece(i))
                have.set(i);
        sendExtendedBitfield(&have);
    }
}

// Returns false when nothing was sent: live mode is off, the download already counts the piece as
// held, or the layout has no place for it. True says only that the message was handed to
// sendExtendedHave.
bool ZVSwarmConnLive::sendHave(unsigned int index)
{
    ZVLiveStreamLayout* live = m_liveEnabled ? liveLayout() : nullptr;
    ZVDownload* download = m_conn.getDownload();
    if (live == nullptr || download == nullptr || download->has(index) || !live->havePieceInfo(index))
        return false;
    sendExtendedHave(index, live->pieceOffset(index), live->pieceLen(index));
    return true;
}

// Requests and cancels share one form, the type letter and then the block's wire form, so they
// differ in the letter alone. ZV_FAILURE means the extension message could not be sent.
ZVResult ZVSwarmConnLive::sendPropMessage(char type, const ZVPropBlock& block, const char* what)
{
    char wire[1 + ZVPropBlock::WIRE_SIZE];
    wire[0] = type;
    block.writeNetBuf(wire + 1);
    ZVLOG_OBJ_DEBUG(&m_conn, "sending %s %s to %s", what, block.log().c_str(), m_conn.getName().c_str());
    return m_conn.sendExtension(LIVE_EXTENSION, ZVByteRange(wire, sizeof wire)) ? ZV_OK : ZV_FAILURE;
}

ZVResult ZVSwarmConnLive::sendRequest(const ZVPropBlock& block)
{
    return sendPropMessage('r', block, "request");
}

ZVResult ZVSwarmConnLive::sendCancel(const ZVPropBlock& block)
{
    return sendPropMessage('c', block, "cancel");
}

// Sends just the head of a block message; the caller must then supply exactly length bytes of
// data. The 17 added to the frame's length is the letter 'R' plus the 16-byte block, so 1000 data
// bytes are announced as 1017.
void ZVSwarmConnLive::startSendBlock(const ZVPropBlock& block, unsigned int length)
{
    // The extension frame head, then 'R' and the block; the data follows.
    const ZVBuf frame = m_conn.getExtensionManager().header(LIVE_EXTENSION, length + 17);
    if (frame.length == 0) {
        ZVLOG_OBJ_DEBUG(&m_conn, "dropping block %s to %s: the peer has no live extension", block.log().c_str(),
                        m_conn.getName().c_str());
        // Nothing has been written to the socket yet. The flag stays up until endBlock reports it,
        // so that the caller can tell that this block had no head.
        m_dropBlock = true;
        return;
    }
    ZVLOG_OBJ_DEBUG(&m_conn, "sending block %s to %s", block.log().c_str(), m_conn.getName().c_str());
    // The segmented send opens only once a frame exists, so the early return above leaves none
    // open on the socket.
    m_sock.startSegmentedSend();
    char wire[1 + ZVPropBlock::WIRE_SIZE];
    wire[0] = 'R';
    block.writeNetBuf(wire + 1);
    m_sock.continueSegmentedSend(ZVByteRange(frame));
    m_sock.continueSegmentedSend(ZVByteRange(wire, sizeof wire));
}

// Reads and clears the flag in one go; if it stayed set, the next block would be reported as
// dropped too.
bool ZVSwarmConnLive::endBlock()
{
    const bool dropped = m_dropBlock;
    m_dropBlock = false;
    return dropped;
}

// Shared by request, cancel and response handlers. A block covers the units m_first to m_last,
// both included: with a divisor of 16, units 2 to 3 pass, while 3 to 2 or a last unit of 16 fail.
// A denominator of 0 fails as well, since no first unit lies below it.
ZVResult ZVSwarmConnLive::checkBlock(const ZVPropBlock& prop) const
{
    if (prop.m_piece == 0xFFFFFFFFu || prop.m_first >= prop.m_denominator || prop.m_last >= prop.m_denominator ||
        prop.m_first > prop.m_last)
        return ZV_FAILURE;
    // Units of another size would cut the piece elsewhere (a denominator
    // of 1 asks for the whole piece at once).
    ZVSwarmTransfer* t = m_conn.torrent();
    // Because a missing transfer fails here, ZV_OK also tells the handlers that torrent() is not
    // null, and they use it afterwards without another test.
    if (t == nullptr || prop.m_denominator != t->getBlockDivisor())
        return ZV_FAILURE;
    // The stream goes on past the pieces we know of: a block is refused only
    // beyond what the stream can have published by now.
    if (prop.m_piece > livePieceLimit())
        return ZV_FAILURE;
    return ZV_OK;
}

// Gives the highest piece index a peer may name at this moment. With no transfer it is 0.
unsigned int ZVSwarmConnLive::livePieceLimit() const
{
    ZVSwarmTransfer* t = m_conn.torrent();
    if (t == nullptr)
        return 0;
    const uint32_t sane = t->saneHighPiece();
    const uint64_t rate = t->getPieceRate();
    const int64_t start = t->getLiveStartTime();
    // Without the stream's clock the layout's own bound holds (ten service
    // delays past its newest piece).
    if (rate == 0 || start == INT64_MAX)
        return sane;
    // With it, the piece being published now on the stream's clock, with
    // the same margin: a peer's word moves nothing past it, so no chain of
    // messages can drag the window (and the memory of its bit fields)
    // ahead of the stream.
    const int64_t now = PR_Now() + t->getLiveTimeSkew();
    // The piece rate is the time per piece, in microseconds like PR_Now. A clock still before the
    // start counts as 0 elapsed pieces, as the negative difference would otherwise become a huge
    // unsigned number.
    const uint64_t elapsed = now > start ? static_cast<uint64_t>(now - start) / rate : 0;
    // Ten service delays counted in pieces, with a negative delay taken as 0. At 2,000,000 us per
    // piece, 60 s after the start and with a delay of 4 s, elapsed is 30 and the margin 20, so the
    // limit is 50 unless the layout's own bound is higher.
    const uint64_t margin = 10 * static_cast<uint64_t>(std::max<int64_t>(t->getServiceDelay(), 0)) / rate;
    const uint64_t limit = std::max<uint64_t>(elapsed + margin, sane == 0xFFFFFFFFu ? 0 : sane);
    // The cap keeps 0xFFFFFFFF out of the range, since that value marks "no piece" elsewhere in
    // this class.
    return static_cast<unsigned int>(std::min<uint64_t>(limit, 0xFFFFFFFEu));
}

void ZVSwarmConnLive::sendLost(unsigned int index)
{
    if (m_conn.isDeletionScheduled())
        return;
    ZVLOG_OBJ_DEBUG(&m_conn, "Sending lowest index %u to %s", index, m_conn.getName().c_str());
    std::string body("l");
    connLivePut32(&body, index);
    m_conn.sendExtension(LIVE_EXTENSION, ZVByteRange(body));
}

// Asks for the places of the pieces whose bits are clear in known, where bit i stands for piece
// first + i. An empty or completely set field leaves nothing to ask. For 10 pieces the body is 11
// bytes: the letter, two 4-byte numbers and 2 bytes of bits.
void ZVSwarmConnLive::sendRequestSizes(unsigned int first, const ZVBitField& known)
{
    if (m_conn.isDeletionScheduled() || known.m_size == 0 || known.m_setCount >= known.m_size)
        return;
    ZVLOG_OBJ_DEBUG(&m_conn, "sending request sizes for range (%u, %u) to %s", first, first + known.m_size - 1,
                    m_conn.getName().c_str());
    std::string body("s");
    connLivePut32(&body, first);
    connLivePut32(&body, known.m_size);
    body.append(reinterpret_cast<const char*>(known.m_bytes.data()), (known.m_size + 7) / 8);
    if (!m_conn.sendExtension(LIVE_EXTENSION, ZVByteRange(body)))
        return;
    // Questions a peer never answered are forgotten rather than kept for ever.
    if (m_sizesAsked.size() > 16 * LIVE_MAX_SIZES_PER_REQUEST)
        m_sizesAsked.clear();
    // Recorded after a successful send, and after the clearing above, so this request's own
    // questions survive it. takeLivePieceInfo accepts sizes answers for these indexes alone. The
    // sum is tested in 64 bits so that a range running past the top index does not wrap round to
    // piece 0.
    for (unsigned int i = 0; i < known.m_size; ++i)
        if (!known.isSet(i) && static_cast<uint64_t>(first) + i < 0xFFFFFFFFu)
            m_sizesAsked.insert(first + i);
}

// The body holds the bit count, the number of leading zero bits left out, and the remaining bytes.
// A 20-bit field with bytes 00 00 30 is sent as 20, 16 and the single byte 30.
void ZVSwarmConnLive::sendExtendedBitfield(const ZVBitField* bits)
{
    if (m_conn.isDeletionScheduled() || bits == nullptr)
        return;
    ZVLOG_OBJ_DEBUG(&m_conn, "sending extended bitfield to %s", m_conn.getName().c_str());
    const unsigned int bytes = (bits->m_size + 7) / 8;
    // Leading zero bytes are skipped only while they are whole bytes of
    // the field: a receiver refuses more zeros than bits.
    unsigned int zeroBytes = 0;
    // Dividing the size by 8 rounds down, which leaves a partial last byte in place. For 20 bits
    // that are all clear it stops at 2 bytes, or 16 zeros; a third byte would claim 24 zeros, more
    // than the field has.
    while (zeroBytes < bits->m_size / 8 && zeroBytes < bits->m_bytes.size() && bits->m_bytes[zeroBytes] == 0)
        ++zeroBytes;
    std::string body("b");
    connLivePut32(&body, bits->m_size);
    connLivePut32(&body, zeroBytes * 8);
    // Bytes the field does not store go out as 0, so the body's length still agrees with the
    // announced bit count.
    for (unsigned int i = zeroBytes; i < bytes; ++i)
        body += static_cast<char>(i < bits->m_bytes.size() ? bits->m_bytes[i] : 0);
    m_conn.sendExtension(LIVE_EXTENSION, ZVByteRange(body));
}

// Index, offset and length take 4 + 8 + 4 bytes, the 16 that onExtendedHave insists on.
void ZVSwarmConnLive::sendExtendedHave(unsigned int index, uint64_t offset, unsigned int length)
{
    if (m_conn.isDeletionScheduled())
        return;
    ZVLOG_OBJ_DEBUG(&m_conn, "Sending extended have (%u, %llu, %u) to %s", index,
                    static_cast<unsigned long long>(offset), length, m_conn.getName().c_str());
    std::string body("h");
    connLivePut32(&body, index);
    connLivePut64(&body, offset);
    connLivePut32(&body, length);
    m_conn.sendExtension(LIVE_EXTENSION, ZVByteRange(body));
}

// Answers with one 16-byte record per piece that the asker lacks and our layout can place. Other
// pieces are simply left out, which works because each record carries its own index. If none
// qualifies, the bare letter is still sent, and onSizesResponse accepts such an empty body.
void ZVSwarmConnLive::replyRequestSizes(unsigned int first, const ZVBitField& known)
{
    if (m_conn.isDeletionScheduled() || known.m_size == 0 || known.m_setCount >= known.m_size)
        return;
    ZVLiveStreamLayout* live = liveLayout();
    if (live == nullptr) {
        ZVLOG_OBJ_ERROR(&m_conn, "replyRequestSizes only works on a live stream");
        return;
    }
    ZVLOG_OBJ_DEBUG(&m_conn, "replying to request sizes to %s", m_conn.getName().c_str());
    std::string body("S");
    for (unsigned int i = 0; i < known.m_size; ++i) {
        const uint64_t index = static_cast<uint64_t>(first) + i;
        if (known.isSet(i) || index >= 0xFFFFFFFFu || !live->havePieceInfo(static_cast<unsigned int>(index)))
            continue;
        connLivePut32(&body, static_cast<uint32_t>(index));
        connLivePut64(&body, live->pieceOffset(static_cast<unsigned int>(index)));
        connLivePut32(&body, live->pieceLen(static_cast<unsigned int>(index)));
    }
    m_conn.sendExtension(LIVE_EXTENSION, ZVByteRange(body));
}

// The gate for places told by a peer. have is true for an extended have, which may come unasked,
// and false for a sizes answer, which must match a question of ours.
void ZVSwarmConnLive::takeLivePieceInfo(unsigned int index, uint64_t offset, unsigned int length, bool have)
{
    std::set<unsigned int>::iterator asked = m_sizesAsked.find(index);
    if (asked != m_sizesAsked.end()) {
        // A question is used up by its first answer, even if the place is refused further down; a
        // repeated record in a sizes answer is then ignored.
        m_sizesAsked.erase(asked);
    } else if (!have) {
        // A sizes answer tells only of what we asked.
        ZVLOG_OBJ_DEBUG(&m_conn, "ignoring the place of piece %u from %s: not asked for", index,
                        m_conn.getName().c_str());
        return;
    }
    // An extended have places a new piece of the stream: it is how the
    // window follows the live end. Only a place past what the stream can
    // have published by now is not taken.
    if (index > livePieceLimit()) {
        ZVLOG_OBJ_DEBUG(&m_conn, "ignoring the place of piece %u from %s: beyond the stream's end %u", index,
                        m_conn.getName().c_str(), livePieceLimit());
        return;
    }
    // A layout that is not null was reached through the transfer, so torrent() can be used below
    // without its own test.
    ZVLiveStreamLayout* live = liveLayout();
    // The layout keeps what it knows and refuses a place that does not fit
    // the stream around it.
    if (live != nullptr && !live->havePieceInfo(index) && live->canAddPiece(index, offset, length))
        m_conn.torrent()->addPiece(index, offset, length);
}

// Rebuilds an ordinary bit field starting at piece 0 from the shortened form and hands it to the
// connection's usual bit field handling. Malformed lengths fail, whereas bits past the window are
// dropped without an error.
ZVResult ZVSwarmConnLive::onExtendedBitField(const char* body, unsigned int length)
{
    if (length < 8) {
        ZVLOG_OBJ_DEBUG(&m_conn, "ExtendedBitFieldMsg has length %u, expected at least 8", length);
        return ZV_FAILURE;
    }
    const uint32_t bits = connLiveU32(body);
    const uint32_t zeros = connLiveU32(body + 4);
    if (zeros > bits) {
        ZVLOG_OBJ_DEBUG(&m_conn, "ExtendedBitFieldMsg got bitLen %u, zeros %u, len %u", bits, zeros, length);
        return ZV_FAILURE;
    }
    // Computed in 64 bits because adding 7 to a count near the 32-bit maximum would wrap. For 20
    // bits with 16 zeros, 8 + (4 + 7) / 8 makes 9 bytes.
    const uint64_t expected = 8 + (static_cast<uint64_t>(bits) - zeros + 7) / 8;
    if (length != expected) {
        ZVLOG_OBJ_DEBUG(&m_conn, "ExtendedBitFieldMsg got bitLen %u, zeros %u, len %u; expected len %llu", bits,
                        zeros, length, static_cast<unsigned long long>(expected));
        return ZV_FAILURE;
    }
    // The data is copied in whole bytes starting at zeros / 8, so an uneven count would shift the
    // bits that follow.
    if (zeros % 8 != 0) {
        ZVLOG_OBJ_DEBUG(&m_conn, "ExtendedBitFieldMsg expected zeros to be a multiple of 8, got %u", zeros);
        return ZV_FAILURE;
    }
    ZVSwarmTransfer* t = m_conn.torrent();
    if (t == nullptr)
        return ZV_FAILURE;
    // Nine bytes could announce four billion pieces: only the window past
    // the stream's sane high piece is ever built.
    const uint32_t sane = t->saneHighPiece();
    // A sane high piece of 0xFFFFFFFF counts as 0, so even then the field stays within the margin.
    const uint64_t cap = (sane == 0xFFFFFFFFu ? 0 : static_cast<uint64_t>(sane)) + ZVDownload::LIVE_HAVE_MARGIN + 1;
    const uint64_t kept = std::min<uint64_t>(bits, cap);
    std::vector<char> field(static_cast<std::size_t>((kept + 7) / 8), 0);
    const uint64_t from = zeros / 8;
    // Stops at the end of the body or of the window, whichever comes first. With 4000 bits, 800
    // zeros and a cap of 1001, the field has 126 bytes, and 26 bytes of data land at positions 100
    // to 125.
    for (uint64_t i = 0; i + 8 < length && from + i < field.size(); ++i)
        field[static_cast<std::size_t>(from + i)] = body[8 + i];
    // A field of 0 bits is a valid message with nothing to pass on.
    if (field.empty())
        return ZV_OK;
    return m_conn.onBitField(field.data(), static_cast<unsigned int>(field.size()));
}

ZVResult ZVSwarmConnLive::onExtendedHave(const char* body, unsigned int length)
{
    if (length != 16) {
        ZVLOG_OBJ_DEBUG(&m_conn, "ExtendedHaveMsg has length %u, expected 16", length);
        return ZV_FAILURE;
    }
    const uint32_t index = connLiveU32(body);
    const uint64_t offset = connLiveU64(body + 4);
    const uint32_t size = connLiveU32(body + 12);
    ZVLOG_OBJ_DEBUG(&m_conn, "got extended have (%u, %llu, %u) from %s", index,
                    static_cast<unsigned long long>(offset), size, m_conn.getName().c_str());
    if (liveLayout() == nullptr) {
        ZVLOG_OBJ_ERROR(&m_conn, "onExtendedHave only works on a live stream");
        return ZV_FAILURE;
    }
    // The place is offered to the layout before the have is processed. onHave runs even if the
    // place was not taken, and its result decides the outcome.
    takeLivePieceInfo(index, offset, size, true);
    return m_conn.onHave(index);
}

ZVResult ZVSwarmConnLive::onLowestIndex(const char* body, unsigned int length)
{
    if (length != 4) {
        ZVLOG_OBJ_DEBUG(&m_conn, "LowestIndexMsg has length %u, expected 4", length);
        return ZV_FAILURE;
    }
    ZVDownload* download = m_conn.getDownload();
    if (m_conn.checkState() != ZV_OK || download == nullptr)
        return ZV_FAILURE;
    return download->gotLowIndex(connLiveU32(body));
}

// Body: first index, count, then one bit per piece, set where the asker already knows the place.
// The minimum of 9 bytes rules out a count of 0, which would need only 8.
ZVResult ZVSwarmConnLive::onSizesRequest(const char* body, unsigned int length)
{
    if (length < 9) {
        ZVLOG_OBJ_DEBUG(&m_conn, "RequestSizesMsg has length %u, expected at least 9", length);
        return ZV_FAILURE;
    }
    // The manager's clock, so that the interval can be tested.
    ZVConnMan* connMan = m_conn.getConnMan();
    const int64_t now = connMan != nullptr ? connMan->now() : PR_Now();
    if (now - m_lastSizesRequest < LIVE_SIZES_INTERVAL_US) {
        ZVLOG_OBJ_DEBUG(&m_conn, "%s is requesting piece sizes too often; disconnecting", m_conn.getName().c_str());
        return ZV_FAILURE;
    }
    const uint32_t first = connLiveU32(body);
    const uint32_t count = connLiveU32(body + 4);
    const uint64_t expected = 8 + (static_cast<uint64_t>(count) + 7) / 8;
    if (length != expected) {
        ZVLOG_OBJ_DEBUG(&m_conn, "RequestSizesMsg for %u bits got length %u, expected %llu", count, length,
                        static_cast<unsigned long long>(expected));
        return ZV_FAILURE;
    }
    // Bounds the work and the size of the answer, which costs up to 16 bytes per piece. The exact
    // length test before it ensures that the bits read at body + 8 are really there.
    if (count > LIVE_MAX_SIZES_PER_REQUEST) {
        ZVLOG_OBJ_DEBUG(&m_conn, "%s requested sizes for too many pieces: %u", m_conn.getName().c_str(), count);
        return ZV_FAILURE;
    }
    // Only a request that passed all checks starts a new interval.
    m_lastSizesRequest = now;
    replyRequestSizes(first, ZVBitField(count, body + 8));
    return ZV_OK;
}

// Walks records of index, offset and length at bytes 0, 4 and 12 of each 16, so 48 bytes hold
// three pieces. A record that is not taken does not fail the message or stop the others.
ZVResult ZVSwarmConnLive::onSizesResponse(const char* body, unsigned int length)
{
    if (length % 16 != 0) {
        ZVLOG_OBJ_DEBUG(&m_conn, "RequestSizesResp has length %u, not divisible by 16", length);
        return ZV_FAILURE;
    }
    if (liveLayout() == nullptr) {
        ZVLOG_OBJ_ERROR(&m_conn, "onSizesResponse only works on a live stream");
        return ZV_FAILURE;
    }
    for (unsigned int at = 0; at < length; at += 16)
        takeLivePieceInfo(connLiveU32(body + at), connLiveU64(body + at + 4), connLiveU32(body + at + 12), false);
    return ZV_OK;
}

ZVResult ZVSwarmConnLive::onPropBlockRequest(const char* body, unsigned int length)
{
    if (length != ZVPropBlock::WIRE_SIZE) {
        ZVLOG_OBJ_DEBUG(&m_conn, "RequestPropBlockMsg has length %u, expected 16", length);
        return ZV_FAILURE;
    }
    const ZVPropBlock block(body);
    ZVLOG_OBJ_DEBUG(&m_conn, "got request %s from %s", block.log().c_str(), m_conn.getName().c_str());
    ZVUpload* upload = m_conn.getUpload();
    if (m_conn.checkState() != ZV_OK || upload == nullptr)
        return ZV_FAILURE;
    const ZVResult valid = checkBlock(block);
    if (valid != ZV_OK) {
        ZVLOG_OBJ_WARN(&m_conn, "invalid block request %s from %s", block.log().c_str(), m_conn.getName().c_str());
        return valid;
    }
    // Without the extension's id in its handshake the answer could not be
    // framed: such a peer is not speaking the live protocol.
    if (!m_conn.getExtensionManager().extensionAvailable(LIVE_EXTENSION)) {
        ZVLOG_OBJ_WARN(&m_conn, "%s asks for proportional blocks without the live extension",
                       m_conn.getName().c_str());
        return ZV_FAILURE;
    }
    // A well-formed request for a piece missing from storage is logged and left unanswered with
    // ZV_OK, unlike the malformed ones above, which fail.
    ZVPieceView* storage = m_conn.torrent()->getPieceView();
    if (storage == nullptr || !storage->hasPiece(block.m_piece)) {
        ZVLOG_OBJ_WARN(&m_conn, "Being asked for index %u, which I don't have, by %s", block.m_piece,
                       m_conn.getName().c_str());
        return ZV_OK;
    }
    return upload->gotRequest(block);
}

ZVResult ZVSwarmConnLive::onCancelPropBlock(const char* body, unsigned int length)
{
    if (length != ZVPropBlock::WIRE_SIZE) {
        ZVLOG_OBJ_DEBUG(&m_conn, "CancelPropBlockMsg has length %u, expected 16", length);
        return ZV_FAILURE;
    }
    const ZVPropBlock block(body);
    ZVLOG_OBJ_DEBUG(&m_conn, "got cancel: %s from %s", block.log().c_str(), m_conn.getName().c_str());
    ZVUpload* upload = m_conn.getUpload();
    if (m_conn.checkState() != ZV_OK || upload == nullptr)
        return ZV_FAILURE;
    // A cancel is held to the same block rules as a request, but needs neither the piece in
    // storage nor the peer's extension id, as nothing is sent back.
    const ZVResult valid = checkBlock(block);
    if (valid != ZV_OK)
        return valid;
    return upload->gotCancel(block);
}

// Looks for the end of the stream in a piece whose place is already known. The header sits at the
// start of the piece, so the block must begin at unit 0, hold the full header and match a request
// still outstanding.
void ZVSwarmConnLive::markLastPiece(const ZVPropBlock& block, const char* data, unsigned int length)
{
    ZVLiveStreamLayout* live = liveLayout();
    ZVDownload* download = m_conn.getDownload();
    if (block.m_first != 0 || length < ZVLivePiece::g_minimumHeaderSize || live == nullptr ||
        download == nullptr || download->findRequest(block) == download->getRequests().end())
        return;
    // An unreadable header is only logged; the block itself still goes on to gotBlock.
    try {
        const ZVLivePiece piece(ZVByteRange(data, ZVLivePiece::g_minimumHeaderSize));
        // Only a header that agrees with the place the layout holds may end
        // the stream there.
        if (piece.m_version != 1 || !piece.isLast() || piece.m_streamOffset != live->pieceOffset(block.m_piece) ||
            !piece.sizeMatches(live->pieceLen(block.m_piece)))
            return;
        // The end is the last piece's offset plus its size: 5000 and 300 make a total of 5300.
        live->setTotalLength(piece.m_streamOffset + piece.m_size);
        live->setLastPiece(block.m_piece);
    } catch (const ZVException& e) {
        ZVLOG_OBJ_DEBUG(&m_conn, "Got block %s whose header I couldn't read: %s", block.log().c_str(),
                        e.toStr().c_str());
    }
}

ZVResult ZVSwarmConnLive::onPropBlockResponse(const char* body, unsigned int length)
{
    if (length < ZVPropBlock::WIRE_SIZE) {
        ZVLOG_OBJ_DEBUG(&m_conn, "RequestPropBlockMsg has length %u, expected at least 16", length);
        return ZV_FAILURE;
    }
    const ZVPropBlock block(body);
    ZVLOG_OBJ_DEBUG(&m_conn, "got piece %s from %s", block.log().c_str(), m_conn.getName().c_str());
    ZVDownload* download = m_conn.getDownload();
    if (m_conn.checkState() != ZV_OK || download == nullptr)
        return ZV_FAILURE;
    const ZVResult valid = checkBlock(block);
    if (valid != ZV_OK)
        return valid;
    const char* data = body + ZVPropBlock::WIRE_SIZE;
    const unsigned int dataLength = length - ZVPropBlock::WIRE_SIZE;
    ZVSwarmTransfer* t = m_conn.torrent();
    // A length of 0xFFFFFFFF means the piece has no place in the layout yet, so the place must
    // come from the header inside the data.
    if (t->getPieceLen(block.m_piece) == 0xFFFFFFFFu) {
        if (block.m_first != 0 || dataLength < ZVLivePiece::g_minimumHeaderSize) {
            ZVLOG_OBJ_WARN(&m_conn, "Got block %s for an index I don't know", block.log().c_str());
            return ZV_FAILURE;
        }
        const ZVLivePiece piece(ZVByteRange(data, ZVLivePiece::g_minimumHeaderSize));
        if (piece.m_version != 1) {
            ZVLOG_OBJ_WARN(&m_conn, "Got a block with the wrong version number: %u",
                           static_cast<unsigned>(piece.m_version));
            return ZV_FAILURE;
        }
        ZVLiveStreamLayout* live = liveLayout();
        if (live == nullptr) {
            ZVLOG_OBJ_ERROR(&m_conn, "ZVLiveHttpConn only works with a ZVLiveStreamLayout");
            return ZV_FAILURE;
        }
        // Only an answer to our own request for the whole piece may place it
        // in the stream (and end the stream): an unasked block could move
        // the layout's end wherever a peer likes.
        const bool asked = download->findRequest(block) != download->getRequests().end();
        // Unit 0 was required above, so reaching the last unit means the entire piece: with a
        // denominator of 16, units 0 to 15. Only then can dataLength be compared with the size in
        // the header.
        const bool whole = block.m_last + 1 == block.m_denominator;
        // Tested before the size checks, so an unasked block is dropped with ZV_OK and does not
        // count as a failure, whatever its size.
        if (!asked) {
            ZVLOG_OBJ_WARN(&m_conn, "Received request %s that we didn't expect from %s", block.log().c_str(),
                           m_conn.getName().c_str());
            return ZV_OK;
        }
        if (!whole || !piece.sizeMatches(dataLength)) {
            ZVLOG_OBJ_WARN(&m_conn, "Got block %s from %s of %u bytes for a piece of size %u", block.log().c_str(),
                           m_conn.getName().c_str(), dataLength, piece.m_size);
            return ZV_FAILURE;
        }
        // The header now supplies the place, so a later sizes answer for this piece is no longer
        // awaited.
        m_sizesAsked.erase(block.m_piece);
        if (!live->canAddPiece(block.m_piece, piece.m_streamOffset, piece.m_size)) {
            ZVLOG_OBJ_WARN(&m_conn, "Got block %s from %s whose header does not fit the stream",
                           block.log().c_str(), m_conn.getName().c_str());
            return ZV_FAILURE;
        }
        // The piece gets its place before gotBlock is called, so the download finds a known piece
        // when it takes the data.
        t->addPiece(block.m_piece, piece.m_streamOffset, piece.m_size);
        if (piece.isLast()) {
            live->setTotalLength(piece.m_streamOffset + piece.m_size);
            live->setLastPiece(block.m_piece);
        }
    } else {
        // Runs ahead of gotBlock because it looks the block up among the outstanding requests.
        markLastPiece(block, data, dataLength);
    }
    return download->gotBlock(block, data, dataLength, m_conn.peerType());
}
