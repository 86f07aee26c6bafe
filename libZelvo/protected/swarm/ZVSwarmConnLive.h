#pragma once

#include <cstdint>
#include <set>

#include <boost/noncopyable.hpp>

#include "ZVResult.h"

class ZVBitField;
class ZVLiveStreamLayout;
class ZVPeerSock;
class ZVPropBlock;
class ZVSwarmConn;

// The live-stream side of one swarm connection: the "ZV_livestream1"
// extension's messages (where live pieces lie, the lowest piece a peer still
// keeps, have sets relative to a window, blocks asked for as fractions of a
// piece) and what the connection remembers of them. The connection owns it
// and forwards the live cases of its ordinary calls; the live area's
// extension listener hands it the messages. Lives and logs as its
// connection, on the connection's thread.
class ZVSwarmConnLive : private boost::noncopyable {
public:
    static constexpr const char LIVE_EXTENSION[] = "ZV_livestream1";
    // A piece-size request covers at most this many pieces, and a peer may
    // send one only this often.
    static constexpr unsigned int LIVE_MAX_SIZES_PER_REQUEST = 256;
    static constexpr int64_t LIVE_SIZES_INTERVAL_US = 5000000;

    // createdUs is the connection's creation time.
    ZVSwarmConnLive(ZVSwarmConn& conn, ZVPeerSock& sock, int64_t createdUs);

    // The peer's handshake offered or withdrew the extension.
    void enableLive(bool on);
    bool liveEnabled() const { return m_liveEnabled; }

    // What the engine sends.
    void sendLost(unsigned int index);
    void sendRequestSizes(unsigned int first, const ZVBitField& known);
    void sendExtendedBitfield(const ZVBitField* bits);
    void sendExtendedHave(unsigned int index, uint64_t offset, unsigned int length);
    void replyRequestSizes(unsigned int first, const ZVBitField& known);
    // A have of a piece whose place the peer may not know goes as an
    // extended have; false when the ordinary have is due instead.
    bool sendHave(unsigned int index);
    ZVResult sendRequest(const ZVPropBlock& block);
    ZVResult sendCancel(const ZVPropBlock& block);
    // Starts the frame of an outgoing block; a peer that withdrew the
    // extension while the request waited gets nothing of it, data included.
    void startSendBlock(const ZVPropBlock& block, unsigned int length);
    bool droppingBlock() const { return m_dropBlock; }
    // Ends the block; true when it was dropped (nothing to finish).
    bool endBlock();
    ZVResult checkBlock(const ZVPropBlock& block) const;
    // The highest piece the stream can have published by now (with a
    // margin), on the transfer's live clock; the layout's bound while that
    // clock is unknown.
    unsigned int livePieceLimit() const;

    // The extension's messages, type byte stripped.
    ZVResult onPropBlockResponse(const char* body, unsigned int length);
    ZVResult onSizesResponse(const char* body, unsigned int length);
    ZVResult onExtendedBitField(const char* body, unsigned int length);
    ZVResult onCancelPropBlock(const char* body, unsigned int length);
    ZVResult onExtendedHave(const char* body, unsigned int length);
    ZVResult onLowestIndex(const char* body, unsigned int length);
    ZVResult onPropBlockRequest(const char* body, unsigned int length);
    ZVResult onSizesRequest(const char* body, unsigned int length);

private:
    ZVLiveStreamLayout* liveLayout() const;
    // Records a piece's place in the stream as a peer told it: from a sizes
    // answer only for a piece we asked this peer about, from an extended
    // have (have set) for any piece the stream can have published.
    void takeLivePieceInfo(unsigned int index, uint64_t offset, unsigned int length, bool have);
    ZVResult sendPropMessage(char type, const ZVPropBlock& block, const char* what);
    // The first unit of a piece whose place an extended have or a sizes
    // answer gave: its header may mark the stream's last piece, which the
    // layout learns (a piece of unknown place is read as it is placed).
    void markLastPiece(const ZVPropBlock& block, const char* data, unsigned int length);

    ZVSwarmConn& m_conn;  // owns this
    ZVPeerSock& m_sock;   // the connection's socket, which outlives this
    bool m_liveEnabled = false;
    // The block being sent has no frame (the peer withdrew the live
    // extension while its request waited): its data is not written either,
    // or the peer would read it as a message length.
    bool m_dropBlock = false;
    int64_t m_lastSizesRequest;
    // Pieces whose place we asked this peer for and have not heard of yet.
    std::set<unsigned int> m_sizesAsked;
};
