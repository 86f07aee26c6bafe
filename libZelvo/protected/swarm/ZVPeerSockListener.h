#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "ZVResult.h"
#include "ZVSocketStatus.h"

class ZVBuf;
class ZVByteRange;
class ZVNetAddr;
class ZVNetCore;
class ZVTorrentHash;

// What the peer wire framing delivers, on the channel's net core thread. The
// message operations return ZV_OK to go on; anything else closes the
// connection (the message stays unconsumed). Pointers handed in are valid
// only during the call.
class ZVPeerSockListener {
public:
    virtual ~ZVPeerSockListener() {}

    // The channel closed, the reader failed or the peer went silent; at most once.
    virtual void onClose() = 0;
    // An outgoing channel connected.
    virtual void onConnect() = 0;
    // A message with an unknown id or a payload-less message with a payload;
    // the connection closes whatever this returns.
    virtual ZVResult onInvalidMsg() = 0;
    // The result is not used.
    virtual ZVResult onKeepAlive() = 0;
    // The handshake up to the info hash arrived. Naming a core through
    // handOverTo makes the reader ask onHandover next.
    virtual ZVResult onPartialHandshake(const ZVByteRange& protocol, const ZVByteRange& reserved,
                                        const ZVTorrentHash& hash, const ZVNetAddr& peer,
                                        ZVNetCore** handOverTo) = 0;
    // ZV_OK means nobody took the connection over and reading stops (without
    // onClose); any other result goes on.
    virtual ZVResult onHandover() = 0;
    // The 20 bytes of the peer id.
    virtual ZVResult onPeerId(const char* peerId) = 0;
    virtual ZVResult onChoke() = 0;
    virtual ZVResult onUnchoke() = 0;
    virtual ZVResult onInterested() = 0;
    virtual ZVResult onNotInterested() = 0;
    virtual ZVResult onHave(unsigned index) = 0;
    virtual ZVResult onBitField(const char* bytes, unsigned length) = 0;
    virtual ZVResult onRequest(unsigned piece, unsigned begin, unsigned length) = 0;
    virtual ZVResult onPiece(unsigned piece, unsigned begin, const char* data, unsigned length) = 0;
    // The head of a piece message is in, its block not yet: where the block
    // may be received, as bytes [*offset, *offset + length) of the buffer
    // returned (empty: the usual way). Its onPiece then gets data pointing
    // there.
    virtual boost::shared_ptr<ZVBuf> blockPlace(unsigned piece, unsigned begin, unsigned length, uint32_t* offset)
    {
        (void)piece;
        (void)begin;
        (void)length;
        (void)offset;
        return boost::shared_ptr<ZVBuf>();
    }
    virtual ZVResult onCancel(unsigned piece, unsigned begin, unsigned length) = 0;
    virtual ZVResult onMetaInfoRequest() = 0;
    virtual ZVResult onMetaInfoResponse(const char* bytes, unsigned length) = 0;
    virtual ZVResult onPreferredBlockSize(unsigned size) = 0;
    virtual ZVResult onExtensionMessage(char id, const char* payload, unsigned length) = 0;
    // n bytes of wire input were consumed (for the byte counters by peer type).
    virtual void onBytesReceived(unsigned long n) = 0;
    // Owner tag of the channel's connection attempt in the connection queue.
    virtual void* getWaitingId() = 0;
    // n bytes of piece data arrived (for rates). A piece message's block
    // bytes are reported once in all, possibly in parts while it arrives,
    // and always before its onPiece.
    virtual void onBodyBytes(unsigned long n) = 0;
    // n bytes left the channel; the status goes back to the channel.
    virtual ZVSocketStatus onBytesSent(unsigned long n) = 0;
    virtual ZVResult onSpTokenRetry() = 0;
};
