#pragma once

#include <cstdint>
#include <memory>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVParseResult.h"

class ZVBuf;
class ZVBufChain;
class ZVNetAddr;
class ZVPeerSockListener;

// Reads the peer wire protocol from a byte queue: the handshake up to the
// info hash, the peer id, then length-framed messages, each checked against
// its id's length rule and handed to a ZVPeerSockListener. It holds no
// protocol state beyond the framing and knows nothing of channels, so the
// same reader serves sockets, the fuzz target and the benchmark.
//
// Each complete message reaches its handler as contiguous bytes: straight
// from the queue when one buffer holds it, else after one copy. Partial
// messages are never copied, and a block given a place reaches onPiece
// there, with only what the queue did not already hold there copied. Used on
// one thread.
class ZVPeerWireReader : private boost::noncopyable {
public:
    enum class State { HandshakeHead, PeerId, Messages };

    ZVPeerWireReader();
    ~ZVPeerWireReader();

    // Handles every complete step at the front of chain and consumes it;
    // *consumed gets the byte count. peer is what the partial handshake
    // reports (read only in the handshake state). A call made from inside
    // one of this reader's listener calls does nothing and says MORE.
    //   ZV_PARSE_MORE: everything complete was handled; the rest waits for
    //     more bytes.
    //   ZV_PARSE_DONE: the handshake head was read and another connection
    //     takes this one over: reading stops, the head stays in the queue
    //     for the taker, and the owner drops the connection.
    //   ZV_PARSE_BAD: a rule was broken or a listener refused a step
    //     (badReason says which); the failing step's bytes stay in the queue,
    //     and every later read says BAD again.
    // Throws nothing on any input.
    ZVParseResult read(ZVBufChain& chain, ZVPeerSockListener& listener, const ZVNetAddr& peer, uint32_t* consumed);
    // ZV_PARSE_REASON_NONE until read said BAD.
    ZVParseReason badReason() const { return m_reason; }

    State state() const { return m_state; }
    // A channel that was handed over arrives past the handshake head.
    void setState(State state) { m_state = state; }
    // When set, every later byte is consumed unread.
    void setDiscard(bool discard) { m_discard = discard; }
    bool discarding() const { return m_discard; }
    // Bytes copied out of the queue so far (at most one copy per byte).
    uint64_t bytesCopied() const { return m_copied; }
    // A piece message has begun to arrive (its id is in).
    bool blockSeen() const { return m_blockSeen; }

    // The message at the front of chain is a piece message whose head is
    // queued but not all of its block: its piece, begin and block length, and
    // how many block bytes are queued.
    bool partialBlock(const ZVBufChain& chain, uint32_t* piece, uint32_t* begin, uint32_t* length,
                      uint32_t* queued) const;
    // The block of the piece message at absolute chain offset `at` goes to
    // bytes [offset, offset + its length) of buf, which is held until then.
    void setBlockPlace(const boost::shared_ptr<ZVBuf>& buf, uint32_t offset, uint64_t at);
    bool hasBlockPlace(uint64_t at) const { return m_place && m_placeAt == at; }

private:
    enum class Step { Done, NeedMore, Refused, Bad };

    Step readHandshakeHead(ZVBufChain& chain, ZVPeerSockListener& listener, const ZVNetAddr& peer, uint32_t* used);
    Step readPeerId(ZVBufChain& chain, ZVPeerSockListener& listener, uint32_t* used);
    Step readMessage(ZVBufChain& chain, ZVPeerSockListener& listener, uint32_t* used);
    Step dispatch(const char* msg, uint32_t length, ZVPeerSockListener& listener);
    // A whole piece message whose block has its place: gathered there, then
    // handed on.
    Step readPlacedBlock(ZVBufChain& chain, uint32_t length, ZVPeerSockListener& listener, uint32_t* used);
    Step bad(ZVParseReason reason)
    {
        m_reason = reason;
        return Step::Bad;
    }
    // The first n buffered bytes as one run of memory, valid until the chain
    // or the scratch buffer changes.
    const char* contiguous(const ZVBufChain& chain, uint32_t n);
    void releaseLargeScratch();

    State m_state;
    bool m_discard;
    bool m_inRead;
    ZVParseReason m_reason;
    // Block bytes of the current piece message already reported, counted
    // from behind the length prefix (so it starts at the message head).
    uint32_t m_bodyMark;
    uint64_t m_copied;
    std::unique_ptr<char[]> m_scratch;
    uint32_t m_scratchSize;
    bool m_blockSeen = false;
    boost::shared_ptr<ZVBuf> m_place;
    uint32_t m_placeOffset = 0;
    uint64_t m_placeAt = 0;
};
