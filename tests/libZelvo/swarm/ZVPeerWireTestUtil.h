/*
 * Builders compose peer wire traffic as byte strings, and the recorder turns the callbacks made on
 * it into text that a test can compare. Integers go through one big-endian helper, which gives a
 * framed message its length prefix. On the receiving side, callbacks that return a ZVResult append
 * a line to one ordered list, while connects, closes and byte counts only move counters. Answers
 * are set through public fields, so a test must fill these in before it feeds the bytes they
 * should affect.
 */
#pragma once

// What the peer wire tests share: builders of wire bytes, and a listener that
// records every event as one line of text and can be told to refuse one.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ZVByteRange.h"
#include "ZVNetAddr.h"
#include "ZVPeerSockListener.h"
#include "ZVPeerWire.h"
#include "ZVTorrentHash.h"
#include "ZVUtil.h"

namespace zvtest {

// Each cast keeps the low eight bits of the shifted value, so 0x01020304 becomes the bytes 01 02
// 03 04 on a host of either byte order.
inline std::string u32be(uint32_t v)
{
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>(v >> 16);
    s[2] = static_cast<char>(v >> 8);
    s[3] = static_cast<char>(v);
    return s;
}

// A framed message: u32 length of id + payload, the id, the payload.
inline std::string wireMsg(int id, const std::string& payload = std::string())
{
    // The length counts the id but not itself: id 4 with a 4-byte payload gives 00 00 00 05 04 and
    // then the payload. An empty payload still gives length 1, so a keep-alive has to be built as
    // u32be(0).
    return u32be(static_cast<uint32_t>(payload.size() + 1)) + std::string(1, static_cast<char>(id)) + payload;
}

// Twenty distinct bytes, 0xA0 to 0xB3, so a shifted or shortened copy does not compare equal.
inline std::string testHash()
{
    std::string h;
    for (int i = 0; i < 20; ++i)
        h += static_cast<char>(0xA0 + i);
    return h;
}

// Exactly 20 characters, the number onPeerId reads from its pointer.
inline std::string testPeerId()
{
    return "-LT2080-abcdefghijkl";
}

// The reserved default passes its length of 8 because the literal holds zero bytes that would
// otherwise end the string. No field's size is checked, so a test can also build malformed
// handshakes; with the other defaults the result is 49 bytes plus the protocol name.
inline std::string handshakeBytes(const std::string& protocol = ZV_PROTOCOL_BITTORRENT,
                                  const std::string& reserved = std::string("\0\0\0\0\0\x10\0\0", 8),
                                  const std::string& hash = testHash(), const std::string& pid = testPeerId())
{
    return std::string(1, static_cast<char>(protocol.size())) + protocol + reserved + hash + pid;
}

// Records the listener calls as text lines; refuse names the operation
// (as in its line, e.g. "have") whose result becomes refuseWith.
class WireRecorder : public ZVPeerSockListener {
public:
    WireRecorder()
        : refuseWith(ZV_FAILURE), handOverTo(nullptr), handoverResult(ZV_FAILURE), closes(0), connects(0),
          bodyBytes(0), bytesIn(0), bytesSent(0)
    {
    }

    // Connects and closes stay out of events, so expected event lists need not mention them.
    void onClose() override { ++closes; }
    void onConnect() override { ++connects; }
    ZVResult onInvalidMsg() override { return note("invalid"); }
    ZVResult onKeepAlive() override { return note("keepalive"); }
    ZVResult onPartialHandshake(const ZVByteRange& protocol, const ZVByteRange& reserved, const ZVTorrentHash& hash,
                                const ZVNetAddr& peer, ZVNetCore** core) override
    {
        // Copies are kept for checks made after the call; this-> is needed because the parameters
        // hide the fields of the same name.
        this->protocol = protocol.toStr();
        this->reserved = reserved.toStr();
        this->hash = std::string(reinterpret_cast<const char*>(hash.data()), 20);
        this->peer = peer.to_string();
        *core = handOverTo;
        // The core has been handed out by now, even when refuse makes this result a refusal.
        return note("handshake");
    }
    ZVResult onHandover() override
    {
        // Bypasses note(), so refuse has no effect here and handoverResult alone decides.
        events.push_back("handover");
        return handoverResult;
    }
    ZVResult onPeerId(const char* pid) override { return note("pid " + std::string(pid, 20)); }
    ZVResult onChoke() override { return note("choke"); }
    ZVResult onUnchoke() override { return note("unchoke"); }
    ZVResult onInterested() override { return note("interested"); }
    ZVResult onNotInterested() override { return note("notinterested"); }
    ZVResult onHave(unsigned index) override { return note("have " + num(index)); }
    ZVResult onBitField(const char* bytes, unsigned length) override
    {
        return note("bitfield " + hexOf(bytes, length));
    }
    ZVResult onRequest(unsigned piece, unsigned begin, unsigned length) override
    {
        return note("request " + num(piece) + " " + num(begin) + " " + num(length));
    }
    ZVResult onPiece(unsigned piece, unsigned begin, const char* data, unsigned length) override
    {
        // The block's bytes must all have been counted, and no more.
        const std::string counted = " counted " + num(static_cast<unsigned>(bodyBytes - bodyAtLastPiece));
        // Moving the mark makes the next piece report only its own bytes: with totals of 16384 and
        // then 32768, both lines end in "counted 16384".
        bodyAtLastPiece = bodyBytes;
        return note("piece " + num(piece) + " " + num(begin) + " " + shortHex(data, length) + counted);
    }
    ZVResult onCancel(unsigned piece, unsigned begin, unsigned length) override
    {
        return note("cancel " + num(piece) + " " + num(begin) + " " + num(length));
    }
    ZVResult onMetaInfoRequest() override { return note("metainforequest"); }
    ZVResult onMetaInfoResponse(const char* bytes, unsigned length) override
    {
        return note("metainfo " + std::string(bytes, length));
    }
    ZVResult onPreferredBlockSize(unsigned size) override { return note("blocksize " + num(size)); }
    ZVResult onExtensionMessage(char id, const char* payload, unsigned length) override
    {
        // The id goes through int to be printed as a number, not as a character.
        return note("extension " + std::to_string(static_cast<int>(id)) + " " + std::string(payload, length));
    }
    void onBytesReceived(unsigned long n) override { bytesIn += n; }
    void* getWaitingId() override { return this; }
    void onBodyBytes(unsigned long n) override { bodyBytes += n; }
    ZVSocketStatus onBytesSent(unsigned long n) override
    {
        bytesSent += n;
        return ZV_SOCKET_CONTINUE;
    }
    ZVResult onSpTokenRetry() override { return note("sptokenretry"); }

    static std::string num(unsigned v) { return std::to_string(v); }
    static std::string hexOf(const char* p, unsigned n) { return ZVUtil_hexEncode(p, n); }
    // Long blocks as their length and first bytes.
    static std::string shortHex(const char* p, unsigned n)
    {
        // A 16384-byte block becomes "16384:" and 16 hex digits; blocks under 8 bytes are shown
        // whole, so nothing is read past their end.
        return num(n) + ":" + ZVUtil_hexEncode(p, n < 8 ? n : 8);
    }

    // The line is recorded before the answer is chosen, so a refused call still shows in events.
    ZVResult note(const std::string& line)
    {
        events.push_back(line);
        // Without a space, find gives npos and the whole line is the operation; "have 7" yields
        // "have", so a refusal covers that operation whatever its arguments.
        const std::string op = line.substr(0, line.find(' '));
        return op == refuse ? refuseWith : ZV_OK;
    }

    std::vector<std::string> events;
    std::string refuse;
    ZVResult refuseWith;
    // Not owned: the recorder only passes this pointer on and never deletes it.
    ZVNetCore* handOverTo;
    // Starts as ZV_FAILURE, so a test that expects a handover to succeed must set it.
    ZVResult handoverResult;
    int closes, connects;
    unsigned long long bodyBytes;
    unsigned long long bodyAtLastPiece = 0;
    unsigned long long bytesIn;
    unsigned long long bytesSent;
    std::string protocol, reserved, hash, peer;
};

} // namespace zvtest
