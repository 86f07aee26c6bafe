#pragma once

#include <cstdint>
#include <cstring>

// The peer wire format shared by the framing, the swarm connection and the
// extensions: handshake layout, message ids and the size limit.

// Protocol strings of the handshake (no terminator on the wire).
static const char ZV_PROTOCOL_ZELVO[] = "Zelvo protocol";
static const char ZV_PROTOCOL_BITTORRENT[] = "BitTorrent protocol";
static const unsigned int ZV_PROTOCOL_ZELVO_LEN = sizeof(ZV_PROTOCOL_ZELVO) - 1;
static const unsigned int ZV_PROTOCOL_BITTORRENT_LEN = sizeof(ZV_PROTOCOL_BITTORRENT) - 1;

static const unsigned int ZV_HANDSHAKE_RESERVED_LEN = 8;
static const unsigned int ZV_HANDSHAKE_HASH_LEN = 20;
static const unsigned int ZV_PEER_ID_LEN = 20;
// Bytes after the protocol string up to the end of the info hash.
static const unsigned int ZV_HANDSHAKE_HEAD_TAIL = ZV_HANDSHAKE_RESERVED_LEN + ZV_HANDSHAKE_HASH_LEN;
// Protocol-string lengths the reader refuses outright: 0, 22 (the first byte
// of a TLS record) and anything above this.
static const unsigned int ZV_HANDSHAKE_MAX_PROTOCOL_LEN = 50;
static const unsigned int ZV_HANDSHAKE_TLS_RECORD_BYTE = 22;
// The shortest protocol string taken for one of ours.
static const unsigned int ZV_HANDSHAKE_MIN_PROTOCOL_LEN = 4;

// Which of our protocol strings a peer's protocol string of `length` bytes
// can be, judged on the `have` of them received (at most `length`): it must
// be at least 4 bytes long, no longer than ours and equal to its start.
// Null when it can be neither, so a handshake can be refused on its first
// bytes instead of being waited for.
inline const char* ZVPeerWire_matchProtocol(const char* text, unsigned int length, unsigned int have)
{
    if (length < ZV_HANDSHAKE_MIN_PROTOCOL_LEN || have > length)
        return nullptr;
    if (length <= ZV_PROTOCOL_ZELVO_LEN && std::memcmp(text, ZV_PROTOCOL_ZELVO, have) == 0)
        return ZV_PROTOCOL_ZELVO;
    if (length <= ZV_PROTOCOL_BITTORRENT_LEN && std::memcmp(text, ZV_PROTOCOL_BITTORRENT, have) == 0)
        return ZV_PROTOCOL_BITTORRENT;
    return nullptr;
}

// Reserved bits. Only these two are ever set: the fast extension and DHT
// bits would invite messages this system does not speak.
static const unsigned int ZV_RESERVED_ZELVO_BYTE = 0;
static const unsigned char ZV_RESERVED_ZELVO_BIT = 0x01;
static const unsigned int ZV_RESERVED_EXTENSION_BYTE = 5;
static const unsigned char ZV_RESERVED_EXTENSION_BIT = 0x10;

// A whole message (length prefix included) above this closes the connection;
// it also bounds the one copy the reader makes of a message.
static const uint32_t ZV_PEER_MSG_MAX_SIZE = 2048000;
static const uint32_t ZV_PEER_MSG_LEN_PREFIX = 4;
static const uint32_t ZV_PEER_MSG_MAX_LENGTH = ZV_PEER_MSG_MAX_SIZE - ZV_PEER_MSG_LEN_PREFIX;

enum ZVPeerMsgId : signed char {
    ZV_PEER_MSG_CHOKE = 0,
    ZV_PEER_MSG_UNCHOKE = 1,
    ZV_PEER_MSG_INTERESTED = 2,
    ZV_PEER_MSG_NOT_INTERESTED = 3,
    ZV_PEER_MSG_HAVE = 4,
    ZV_PEER_MSG_BITFIELD = 5,
    ZV_PEER_MSG_REQUEST = 6,
    ZV_PEER_MSG_PIECE = 7,
    ZV_PEER_MSG_CANCEL = 8,
    ZV_PEER_MSG_EXTENSION = 20,
    ZV_PEER_MSG_METAINFO_REQUEST = 100,
    ZV_PEER_MSG_METAINFO_RESPONSE = 101,
    ZV_PEER_MSG_PREFERRED_BLOCK_SIZE = 102,
    ZV_PEER_MSG_SP_TOKEN = 103,
    ZV_PEER_MSG_SP_TOKEN_RETRY = 104,
};

// Id byte, piece index and begin offset in front of a piece message's block.
static const uint32_t ZV_PIECE_MSG_HEAD = 9;
