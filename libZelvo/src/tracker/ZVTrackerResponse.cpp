/*
 * Turns a tracker's answer, a UDP datagram or a bencoded HTTP body, into one ZVTrackerResponse, so
 * that the rest of the program need not care which transport brought it. A null result means the
 * bytes are no usable reply, while a refusal by the tracker is a real object with success false.
 * Both parsers send their peers through the same address readers and filters, which drop an
 * undialable peer but keep the reply. The helpers read at raw pointers, so the length checks in
 * the callers have to come first.
 */
#include "ZVTrackerResponse.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "ZVBencode.h"
#include "ZVByteRange.h"
#include "ZVLog.h"
#include "ZVUtil.h"

namespace {

// Sizes of the reply datagrams' parts, counted from the start.
const unsigned UDP_MAGIC_LEN = 4;
const unsigned UDPE_HEAD = 13;          // magic, version, seq, code
// Six 32-bit fields: seq, interval, downloads, seeds, leeches and the tuple count.
const unsigned UDPR_V1_BODY = 24;        // after the version byte, up to the tuples
// The 24 bytes of version 1 plus 29 more: two 8-byte times, a 4-byte delay, an 8-byte piece number
// and a 1-byte flag.
const unsigned UDPR_V2_BODY = 53;
const unsigned ADDR_ENTRY = 6;          // IPv4 address and port
const unsigned TIMED_ENTRY = 9;         // address, port, seconds, initiator

// Values of a tuple's first byte on the wire, so they must not be renumbered.
enum TupleType { TUPLE_TCP = 0, TUPLE_UDP = 1, TUPLE_STUNT = 3, TUPLE_STUN2 = 5 };

// The caller must have made sure that four bytes are there.
uint32_t replyBe32(const char* p)
{
    return ZVByteRange(p, 4).toUint32();
}

// Takes ADDR_ENTRY bytes, the address at 0 and the port at 4. It does not judge the result;
// addPeer and addTimedPeer do that.
ZVNetAddr addrAt(const char* p)
{
    ZVNetAddr a;
    a.address = boost::asio::ip::address_v4(replyBe32(p));
    a.port = ZVByteRange(p + 4, 2).toUint16();
    return a;
}

// Nobody can be dialled at 0.0.0.0 or at port 0.
bool dialable(const ZVNetAddr& a)
{
    return a.port != 0 && !a.address.is_unspecified();
}

// Seconds are signed on the wire and a peer in the past is due now.
uint16_t secsAt(const char* p)
{
    // The bytes FF FF read as -1 and so give 0, not 65535 seconds.
    const int16_t s = static_cast<int16_t>(ZVByteRange(p, 2).toUint16());
    return s < 0 ? 0 : static_cast<uint16_t>(s);
}

// Address and port fill bytes 0 to 5, the seconds 6 and 7, the initiator flag byte 8. Only the
// value 1 sets the flag.
ZVTrackerResponse::TimedPeer timedAt(const char* p)
{
    return ZVTrackerResponse::TimedPeer(addrAt(p), secsAt(p + 6), static_cast<unsigned char>(p[8]) == 1);
}

// The tracker's text ends up in logs and before the user: no control bytes,
// and no more of it than anyone reads.
boost::shared_ptr<std::vector<char> > cleanText(const char* p, size_t n)
{
    boost::shared_ptr<std::vector<char> > out(new std::vector<char>());
    // The limit counts the bytes kept, not those read, so dropped control bytes do not use it up.
    for (size_t i = 0; i < n && out->size() < ZVTrackerResponse::MAX_FAILURE_TEXT; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        // Bytes from 0x80 up pass, which leaves UTF-8 text whole.
        if (c >= 0x20 && c != 0x7F)
            out->push_back(static_cast<char>(c));
    }
    return out;
}

// A refusal carries no peers, zero counts and unset optional fields. The text may be null, as it
// is for a datagram that brought none.
boost::shared_ptr<ZVTrackerResponse> failure(const boost::shared_ptr<std::vector<char> >& text, int32_t code,
                                             uint32_t seq)
{
    return boost::shared_ptr<ZVTrackerResponse>(new ZVTrackerResponse(
        false, text, code, 0, 0, 0, 0, 0, boost::none, boost::none, boost::none, boost::none, boost::none,
        ZVTrackerResponse::AddrList(), ZVTrackerResponse::AddrList(), ZVTrackerResponse::TimedPeerList(),
        ZVTrackerResponse::TimedPeerList(), seq));
}

// An undialable address costs only its own entry; the reply and its other peers stand.
void addPeer(ZVTrackerResponse::AddrList& list, const ZVNetAddr& a, const char* kind)
{
    if (!dialable(a)) {
        ZVLOG_DEBUG("skipping a %s peer %s", kind, a.to_string().c_str());
        return;
    }
    ZVLOG_DEBUG("adding a %s peer %s", kind, a.to_string().c_str());
    list.push_back(a);
}

void addTimedPeer(ZVTrackerResponse::TimedPeerList& list, const ZVTrackerResponse::TimedPeer& t, bool stun2)
{
    if (!dialable(t.addr)) {
        ZVLOG_DEBUG("skipping a %s peer %s", stun2 ? "stun2" : "stunt", t.addr.to_string().c_str());
        return;
    }
    if (stun2)
        ZVLOG_DEBUG("adding a stun2 peer %s, secs %d initiator %d", t.addr.to_string().c_str(), (int)t.secs,
                    (int)t.initiator);
    else
        ZVLOG_DEBUG("adding a stunt peer %s, secs %d, initiator %d", t.addr.to_string().c_str(), (int)t.secs,
                    (int)t.initiator);
    list.push_back(t);
}

// One tuple of a UDPR reply: p[0] is its type, len its length.
void readTuple(const char* p, unsigned len, ZVTrackerResponse::AddrList& tcp, ZVTrackerResponse::AddrList& udp,
               ZVTrackerResponse::TimedPeerList& stunt, ZVTrackerResponse::TimedPeerList& stun2)
{
    // This has to come before p[0] is read: an empty tuple at the very end of the datagram leaves
    // p one past the last byte.
    if (len == 0) {
        ZVLOG_DEBUG("Invalid length %u for tuple type %u", 0u, 0u);
        return;
    }
    const unsigned type = static_cast<unsigned char>(p[0]);
    // The expected length includes the type byte: 7 for a plain address, 10 for a timed one.
    unsigned want = 0;
    switch (type) {
    case TUPLE_TCP:
    case TUPLE_UDP:
        want = 1 + ADDR_ENTRY;
        break;
    case TUPLE_STUNT:
    case TUPLE_STUN2:
        want = 1 + TIMED_ENTRY;
        break;
    default:
        ZVLOG_DEBUG("Unrecognized tuple type: %u", type);
        return;
    }
    // The length must match exactly, as the readers below take a fixed number of bytes. A longer
    // tuple is dropped too, not cut short.
    if (len != want) {
        ZVLOG_DEBUG("Invalid length %u for tuple type %u", len, type);
        return;
    }
    switch (type) {
    case TUPLE_TCP:
        addPeer(tcp, addrAt(p + 1), "tcp");
        break;
    case TUPLE_UDP:
        addPeer(udp, addrAt(p + 1), "udp");
        break;
    case TUPLE_STUNT:
        addTimedPeer(stunt, timedAt(p + 1), false);
        break;
    // Only TUPLE_STUN2 gets here, since the first switch has returned for unknown types.
    default:
        addTimedPeer(stun2, timedAt(p + 1), true);
        break;
    }
}

// The tracker's two counts are its own numbers: their sum is taken the way
// the wire's 32 bits carry it, never as a signed overflow.
int32_t peerTotal(int32_t seeds, int32_t leeches)
{
    // Counts of -1 and 5, for instance, give 4.
    return static_cast<int32_t>(static_cast<uint32_t>(seeds) + static_cast<uint32_t>(leeches));
}

// Needs more than four bytes, which createFromUdp has checked; otherwise data[4] would lie outside
// the datagram and length - 5 would wrap.
boost::shared_ptr<ZVTrackerResponse> parseUdpr(const char* data, unsigned length)
{
    const unsigned version = static_cast<unsigned char>(data[4]);
    const unsigned body = length - 5;
    // Passes version 1 from 29 bytes in all and version 2 from 58. This one check covers every
    // fixed field read below, the tuple count included.
    if ((version != 1 || body < UDPR_V1_BODY) && (version != 2 || body < UDPR_V2_BODY))
        return boost::shared_ptr<ZVTrackerResponse>();
    const uint32_t seq = replyBe32(data + 5);
    const uint32_t interval = replyBe32(data + 9);
    const int32_t downloads = static_cast<int32_t>(replyBe32(data + 13));
    const int32_t seeds = static_cast<int32_t>(replyBe32(data + 17));
    const int32_t leeches = static_cast<int32_t>(replyBe32(data + 21));
    boost::optional<int64_t> streamStartTime, timeNow;
    boost::optional<int32_t> requestDelay;
    boost::optional<uint32_t> highestPieceNum, streamFinished;
    // The version 1 fields end here: 5 bytes of magic and version, then five of 4 bytes each.
    unsigned pos = 25;
    // Version 2 puts its extra fields at 25 to 53, ahead of the tuple count, which moves to 54.
    // For version 1 the optionals stay unset, which is not the same as zero.
    if (version == 2) {
        streamStartTime = static_cast<int64_t>(ZVByteRange(data + 25, 8).toUint64());
        timeNow = static_cast<int64_t>(ZVByteRange(data + 33, 8).toUint64());
        requestDelay = static_cast<int32_t>(replyBe32(data + 41));
        // The wire has eight bytes here; the low 32 bits are kept.
        highestPieceNum = static_cast<uint32_t>(ZVByteRange(data + 45, 8).toUint64());
        streamFinished = static_cast<unsigned char>(data[53]);
        pos = 54;
    }
    const uint32_t count = replyBe32(data + pos);
    pos += 4;
    // Cannot wrap, as the length check above includes the count's four bytes. From here on pos +
    // rest equals length.
    unsigned rest = length - pos;

    ZVTrackerResponse::AddrList tcp, udp;
    ZVTrackerResponse::TimedPeerList stunt, stun2;
    // Every step takes at least one byte, so a hostile count ends with the datagram.
    for (uint32_t i = 0; i < count && rest > 0; ++i) {
        // The length byte does not count itself: a TCP peer takes 8 bytes, a length of 7, the type
        // and six bytes of address and port.
        const unsigned len = static_cast<unsigned char>(data[pos]);
        ++pos;
        --rest;
        // A tuple cut off by the end of the datagram stops the loop, but the peers read before it
        // are kept.
        if (len > rest) {
            ZVLOG_DEBUG("Tuple would overrun buffer");
            break;
        }
        readTuple(data + pos, len, tcp, udp, stunt, stun2);
        // Steps over the tuple whatever readTuple made of it, so an unknown type does not hide the
        // ones that follow.
        pos += len;
        rest -= len;
    }
    if (rest > 0)
        ZVLOG_DEBUG("%u bytes extra in a UDP announce response", rest);
    // The datagram has no total of its own, so it is made from seeds and leeches.
    return boost::shared_ptr<ZVTrackerResponse>(new ZVTrackerResponse(
        true, boost::shared_ptr<std::vector<char> >(), 0, interval, downloads, peerTotal(seeds, leeches), seeds, leeches,
        streamStartTime, timeNow, requestDelay, highestPieceNum, streamFinished, tcp, udp, stunt, stun2, seq));
}

// Compact peers: 6-byte entries into an address list.
bool readCompact(const ZVBencode::String& s, ZVTrackerResponse::AddrList& list, const char* kind)
{
    // A broken entry at the end makes the whole string suspect: 12 bytes are two peers, 13 are
    // refused. An empty string is a valid list of none.
    if (s.m_bytes.size() % ADDR_ENTRY != 0)
        return false;
    for (size_t i = 0; i < s.m_bytes.size(); i += ADDR_ENTRY)
        addPeer(list, addrAt(&s.m_bytes[i]), kind);
    return true;
}

// As readCompact, but in steps of nine bytes: 18 are two peers, 20 are refused.
bool readTimed(const ZVBencode::String& s, ZVTrackerResponse::TimedPeerList& list, bool stun2)
{
    if (s.m_bytes.size() % TIMED_ENTRY != 0)
        return false;
    for (size_t i = 0; i < s.m_bytes.size(); i += TIMED_ENTRY)
        addTimedPeer(list, timedAt(&s.m_bytes[i]), stun2);
    return true;
}

// "peers" as a list of {"ip", "port"} dictionaries; false rejects the reply.
bool readPeerList(const ZVBencode::List& peers, ZVTrackerResponse::AddrList& list)
{
    for (const boost::shared_ptr<ZVBencode::Element>& e : peers.m_elements) {
        const boost::shared_ptr<ZVBencode::Dict> d = boost::dynamic_pointer_cast<ZVBencode::Dict>(e);
        if (!d)
            return false;
        const boost::shared_ptr<ZVBencode::String> ip = d->lookupString("ip");
        const boost::shared_ptr<ZVBencode::Integer> port = d->lookupInt("port");
        // A malformed entry rejects the whole reply, unlike an address that merely fails to parse,
        // which is skipped below.
        if (!ip || !port)
            return false;
        uint32_t a = 0;
        if (!ZVUtil_parseDottedQuad(ip->str(), &a)) {
            ZVLOG_DEBUG("skipping a peer with address \"%s\"", ip->str().substr(0, 64).c_str());
            continue;
        }
        ZVNetAddr addr;
        addr.address = boost::asio::ip::address_v4(a);
        addr.port = static_cast<uint16_t>(port->m_value);
        addPeer(list, addr, "tcp");
    }
    return true;
}

// Keeps a missing key apart from a value of 0, which createFromTcp needs to tell a reply without
// an interval.
template <class T> boost::optional<T> optInt(const ZVBencode::Dict& d, const char* key)
{
    const boost::shared_ptr<ZVBencode::Integer> i = d.lookupInt(key);
    if (!i)
        return boost::none;
    return static_cast<T>(i->m_value);
}

// Gives -1 for a missing key, so that an unknown count is not taken for zero.
int32_t countOf(const ZVBencode::Dict& d, const char* key)
{
    const boost::shared_ptr<ZVBencode::Integer> i = d.lookupInt(key);
    return i ? static_cast<int32_t>(i->m_value) : -1;
}

// A count under our own key, else under the key an ordinary BitTorrent
// tracker uses for it ("complete", "incomplete"): without it the seeding
// scheduler takes every finished transfer of a .torrent for well seeded and
// stops all but a few, which then refuse the peers that want them.
int32_t countOf(const ZVBencode::Dict& d, const char* key, const char* standardKey)
{
    const int32_t n = countOf(d, key);
    // The second lookup tells a missing key from one that holds a negative number: "seeds" of -1
    // stays -1, while no "seeds" and a "complete" of 12 give 12.
    return n >= 0 || d.lookupInt(key) ? n : countOf(d, standardKey);
}

} // namespace

ZVTrackerResponse::ZVTrackerResponse(bool success_, const boost::shared_ptr<std::vector<char> >& failureReason_,
                                     int32_t failureCode_, uint32_t interval_, int32_t downloads_,
                                     int32_t totalPeers_, int32_t seeds_, int32_t leeches_,
                                     const boost::optional<int64_t>& streamStartTime_,
                                     const boost::optional<int64_t>& timeNow_,
                                     const boost::optional<int32_t>& requestDelay_,
                                     const boost::optional<uint32_t>& highestPieceNum_,
                                     const boost::optional<uint32_t>& streamFinished_, const AddrList& tcpPeers_,
                                     const AddrList& udpPeers_, const TimedPeerList& stuntPeers_,
                                     const TimedPeerList& stun2Peers_, uint32_t seq_)
    : success(success_),
      failureReason(failureReason_),
      failureCode(failureCode_),
      interval(interval_),
      downloads(downloads_),
      totalPeers(totalPeers_),
      seeds(seeds_),
      leeches(leeches_),
      streamStartTime(streamStartTime_),
      timeNow(timeNow_),
      requestDelay(requestDelay_),
      highestPieceNum(highestPieceNum_),
      streamFinished(streamFinished_),
      tcpPeers(tcpPeers_),
      udpPeers(udpPeers_),
      stuntPeers(stuntPeers_),
      stun2Peers(stun2Peers_),
      seq(seq_)
{
    // The zeros for unset fields are for the log only; the members themselves stay unset.
    ZVLOG_OBJ_DEBUG(this, "streamStartTime = %llu, timeNow = %llu, requestDelay = %u, highestPublished = %u, "
                "streamFinished = %u",
                (unsigned long long)streamStartTime.get_value_or(0),
                (unsigned long long)timeNow.get_value_or(0), (unsigned int)requestDelay.get_value_or(0),
                (unsigned int)highestPieceNum.get_value_or(0), (unsigned int)streamFinished.get_value_or(0));
}

// The four magic bytes choose the parser: UDPE is an error, UDPR an announce reply, and anything
// else gives null. The length check first makes data[4] readable for both.
boost::shared_ptr<ZVTrackerResponse> ZVTrackerResponse::createFromUdp(const char* data, unsigned length)
{
    if (data == nullptr || length <= UDP_MAGIC_LEN)
        return boost::shared_ptr<ZVTrackerResponse>();
    // A UDPE of another version matches neither magic test and ends as null.
    if (std::memcmp(data, "UDPE", UDP_MAGIC_LEN) == 0 && data[4] == 1) {
        if (length < UDPE_HEAD)
            return boost::shared_ptr<ZVTrackerResponse>();
        const uint32_t seq = replyBe32(data + 5);
        const int32_t code = static_cast<int32_t>(replyBe32(data + 9));
        const unsigned r = length - UDPE_HEAD;
        boost::shared_ptr<std::vector<char> > text;
        // The text has a 2-byte length in front, so it takes at least three bytes to hold any.
        if (r > 2) {
            // The stated length is capped by what arrived: 500 stated with 40 bytes left gives 38.
            const unsigned n = std::min<unsigned>(ZVByteRange(data + UDPE_HEAD, 2).toUint16(), r - 2);
            if (n > 0)
                text = cleanText(data + UDPE_HEAD + 2, n);
        }
        return failure(text, code, seq);
    }
    if (std::memcmp(data, "UDPR", UDP_MAGIC_LEN) == 0)
        return parseUdpr(data, length);
    return boost::shared_ptr<ZVTrackerResponse>();
}

boost::shared_ptr<ZVTrackerResponse> ZVTrackerResponse::createFromTcp(const ZVByteRange& body)
{
    const boost::shared_ptr<ZVTrackerResponse> none;
    if (body.length == 0)
        return none;
    // The cast gives null both for bytes that do not parse and for a value that is not a
    // dictionary.
    const boost::shared_ptr<ZVBencode::Dict> d =
        boost::dynamic_pointer_cast<ZVBencode::Dict>(ZVBencode_parseElem(body, nullptr));
    if (!d)
        return none;
    // Looked for before the required keys, because a refusal need not have an interval or peers.
    if (const boost::shared_ptr<ZVBencode::String> reason = d->lookupString("failure reason")) {
        // Element 0 of an empty vector must not be touched, hence the literal for an empty reason.
        const boost::shared_ptr<std::vector<char> > text =
            cleanText(reason->m_bytes.empty() ? "" : &reason->m_bytes[0], reason->m_bytes.size());
        // A missing code becomes 0, and so does seq, which this form of reply does not carry.
        return failure(text, optInt<int32_t>(*d, "failure code").get_value_or(0), 0);
    }
    const boost::optional<uint32_t> interval = optInt<uint32_t>(*d, "interval");
    if (!interval)
        return none;
    // The key is required even when there are no peers: an empty string or list passes, a missing
    // key does not.
    const boost::shared_ptr<ZVBencode::Element> peers = d->lookup("peers");
    if (!peers)
        return none;

    AddrList tcp, udp;
    TimedPeerList stunt, stun2;
    // Both forms of "peers" end in the same TCP list; a value of any other type rejects the reply.
    if (const boost::shared_ptr<ZVBencode::List> list = boost::dynamic_pointer_cast<ZVBencode::List>(peers)) {
        if (!readPeerList(*list, tcp))
            return none;
    } else if (const boost::shared_ptr<ZVBencode::String> s = boost::dynamic_pointer_cast<ZVBencode::String>(peers)) {
        if (!readCompact(*s, tcp, "tcp")) {
            ZVLOG_WARN("invalid response");
            return none;
        }
    } else {
        return none;
    }
    // This key and the next two are optional and leave their lists empty when missing, but one
    // with a broken length rejects the reply, peers already read included.
    if (const boost::shared_ptr<ZVBencode::String> s = d->lookupString("stun1")) {
        if (!readCompact(*s, udp, "udp")) {
            ZVLOG_WARN("invalid response - bad stun1 data");
            return none;
        }
    }
    // These timed entries go to the stunt list, not among the plain TCP peers.
    if (const boost::shared_ptr<ZVBencode::String> s = d->lookupString("tcp1")) {
        if (!readTimed(*s, stunt, false)) {
            ZVLOG_WARN("invalid response - bad tcp1 field");
            return none;
        }
    }
    if (const boost::shared_ptr<ZVBencode::String> s = d->lookupString("stun2")) {
        if (!readTimed(*s, stun2, true)) {
            ZVLOG_WARN("invalid response - bad stun2 field");
            return none;
        }
    }
    // Unlike the UDP path, the total is the tracker's own "totalPeers", or -1 without that key; it
    // is not summed from the other two counts.
    return boost::shared_ptr<ZVTrackerResponse>(new ZVTrackerResponse(
        true, boost::shared_ptr<std::vector<char> >(), 0, *interval, countOf(*d, "downloads"),
        countOf(*d, "totalPeers"), countOf(*d, "seeds", "complete"),
        countOf(*d, "leeches", "incomplete"),
        optInt<int64_t>(*d, "streamStartTime"), optInt<int64_t>(*d, "timeNow"), optInt<int32_t>(*d, "requestDelay"),
        optInt<uint32_t>(*d, "highestPieceNum"), optInt<uint32_t>(*d, "streamFinished"), tcp, udp, stunt, stun2, 0));
}
