#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ZVBuf.h"
#include "ZVResult.h"

class ZVByteRange;
class ZVExtensionConn;
class ZVExtensionListener;
class ZVExtensionListenerInfo;

// The extensions of message 20 on one connection: announces the process's
// registry in the extended handshake, learns the peer's ids for them,
// routes the peer's extension messages to the registered listeners and
// frames ours under the peer's ids.
//
// The registry is process-wide: built before any network thread runs
// (initApp, then registerCallback for each extension) and only read
// afterwards, until endApp. A manager lives on its connection's thread.
class ZVExtensionManager {
public:
    static ZVResult initApp();
    static void endApp();
    // The registry takes ownership of the listener; local ids count from 1.
    static void registerCallback(const char* name, ZVExtensionListener* listener);
    // Our extended handshake for the current registry (empty without one).
    static std::vector<char> extendedHandshake();

    static std::map<int, ZVExtensionListenerInfo>* gExtensionMap;
    static int gNextNumber;
    // Names of extensions we do not have that one peer may register: each
    // is kept for the connection's life, and handshakes may repeat.
    static constexpr std::size_t MAX_UNKNOWN_PEER_EXTENSIONS = 32;

    explicit ZVExtensionManager(ZVExtensionConn* conn);
    virtual ~ZVExtensionManager();

    // The 8 reserved bytes of the peer's accepted handshake.
    void receivedFlags(const char* reserved);
    // Our peer wire handshake went out.
    void sentMainHandshake();
    // Every message 20 of the connection; anything but ZV_OK closes it.
    ZVResult receivedMessage(char id, const char* payload, unsigned length);
    // False when the peer does not take the extension (nothing is sent).
    bool sendExtension(const char* name, const ZVByteRange& payload);
    // The 6-byte frame head of an extension message whose payload follows
    // separately; empty when the peer does not take the extension.
    ZVBuf header(const char* name, unsigned payloadLength);
    bool extensionAvailable(const char* name) const;
    // The "reqq" of the peer's extended handshake; 0 until one said it.
    uint32_t peerRequestQueue() const { return m_peerRequestQueue; }
    // Names the peer has registered, ours and others.
    size_t peerExtensionCount() const { return m_peerExtensions.size(); }

    // Peer exchange is taken from one peer at most once per interval: true
    // (and the turn is used) when this one may be processed.
    bool takePeerExchangeTurn(std::chrono::steady_clock::time_point now, std::chrono::milliseconds interval);

private:
    void sendExtendedHandshake();
    ZVResult receivedExtendedHandshake(const char* payload, unsigned length);
    // The peer's id for the name; 0 when it has none.
    uint32_t peerId(const char* name) const;

    ZVExtensionConn* m_conn;
    bool m_peerSupports;
    bool m_handshakeSent;
    bool m_extendedHandshakeSent;
    std::map<std::string, uint32_t> m_peerExtensions;
    std::size_t m_unknownPeerExtensions = 0;
    bool m_pexTaken;
    uint32_t m_peerRequestQueue = 0;
    std::chrono::steady_clock::time_point m_lastPex;
};
