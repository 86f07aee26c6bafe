/*
 * Speaks the BitTorrent extension protocol for one connection. A registry shared by all
 * connections maps our message ids to listeners, and each manager keeps the ids its peer chose, by
 * name. Incoming messages are looked up by our id, outgoing ones carry the peer's. Our extended
 * handshake goes out once both the peer's flags have arrived and our main handshake is sent, in
 * either order. initApp must run before registerCallback, and extensions registered after a
 * handshake went out are unknown to that peer.
 */
#include "ZVExtensionManager.h"

#include <cstring>

#include <boost/make_shared.hpp>

#include "ZVBencode.h"
#include "ZVByteRange.h"
#include "ZVExtensionConn.h"
#include "ZVExtensionListenerInfo.h"
#include "ZVExtensionParser.h"
#include "ZVLog.h"
#include "ZVPeerWire.h"
#include "ZVUpload.h"

namespace {

// Carried as "v" in the extended handshake.
const char CLIENT_VERSION[] = "Zelvo 2.5.1.4";
// Reserved by the protocol, which is why registered extensions are numbered from 1.
const char EXTENDED_HANDSHAKE_ID = 0;

} // namespace

// Null means not initialised; the functions that use the registry test for it first.
std::map<int, ZVExtensionListenerInfo>* ZVExtensionManager::gExtensionMap = nullptr;
int ZVExtensionManager::gNextNumber = 1;

ZVResult ZVExtensionManager::initApp()
{
    if (gExtensionMap) {
        ZVLOG_ERROR("ZVExtensionManager::initApp called twice");
        // The existing registry stays as it is, so listeners already registered keep their ids.
        return ZV_FAILURE;
    }
    gExtensionMap = new std::map<int, ZVExtensionListenerInfo>();
    gNextNumber = 1;
    return ZV_OK;
}

void ZVExtensionManager::endApp()
{
    if (!gExtensionMap) {
        ZVLOG_ERROR("ZVExtensionManager not initialized");
        return;
    }
    delete gExtensionMap;
    gExtensionMap = nullptr;
}

// Takes over the listener in either case: without a registry it is deleted here, so the caller
// must not use it after the call. Ids follow the order of registration: 1, 2, 3.
void ZVExtensionManager::registerCallback(const char* name, ZVExtensionListener* listener)
{
    if (!gExtensionMap) {
        ZVLOG_ERROR("ZVExtensionManager not initialized");
        delete listener;
        return;
    }
    gExtensionMap->insert(std::make_pair(gNextNumber++, ZVExtensionListenerInfo(name, listener)));
}

// Builds the dictionary that tells the peer our ids: a first extension named x appears under "m"
// as x = 1. Without a registry the result is empty; with an empty one "m" is left out.
std::vector<char> ZVExtensionManager::extendedHandshake()
{
    if (!gExtensionMap)
        return std::vector<char>();
    ZVBencode::Dict top;
    if (!gExtensionMap->empty()) {
        boost::shared_ptr<ZVBencode::Dict> m = boost::make_shared<ZVBencode::Dict>();
        for (const auto& e : *gExtensionMap)
            m->add(e.second.name, static_cast<long long>(e.first));
        top.add("m", m);
    }
    // What the upload side's queue holds. Requests past it are dropped, and
    // the peer is choked and unchoked once the rest are served, so a peer
    // that keeps to it loses no round trip.
    top.add("reqq", static_cast<long long>(ZVUpload::MAX_QUEUED_REQUESTS));
    // The size less one leaves out the terminating zero byte.
    top.add("v", ZVByteRange(CLIENT_VERSION, sizeof(CLIENT_VERSION) - 1));
    return top.vec();
}

ZVExtensionManager::ZVExtensionManager(ZVExtensionConn* conn)
    : m_conn(conn), m_peerSupports(false), m_handshakeSent(false), m_extendedHandshakeSent(false), m_pexTaken(false)
{
}

ZVExtensionManager::~ZVExtensionManager() {}

// Looks for the extension bit in the reserved bytes of the peer's handshake. If ours is already
// out, this is the second of the two conditions and our extended handshake follows at once;
// otherwise sentMainHandshake sends it.
void ZVExtensionManager::receivedFlags(const char* reserved)
{
    ZVLOG_OBJ_DEBUG(this, "receivedFlags for %s", m_conn->getName().c_str());
    if ((static_cast<unsigned char>(reserved[ZV_RESERVED_EXTENSION_BYTE]) & ZV_RESERVED_EXTENSION_BIT) == 0)
        return;
    ZVLOG_OBJ_DEBUG(this, "receivedFlags:enabled for %s", m_conn->getName().c_str());
    m_peerSupports = true;
    if (m_handshakeSent)
        sendExtendedHandshake();
}

void ZVExtensionManager::sentMainHandshake()
{
    ZVLOG_OBJ_DEBUG(this, "sentMainHandshake for %s", m_conn->getName().c_str());
    m_handshakeSent = true;
    if (m_peerSupports)
        sendExtendedHandshake();
}

void ZVExtensionManager::sendExtendedHandshake()
{
    if (!gExtensionMap) {
        ZVLOG_OBJ_ERROR(this, "ZVExtensionManager not initialized");
        return;
    }
    // Each trigger may come more than once; the peer hears one handshake.
    if (m_extendedHandshakeSent)
        return;
    // Set before the send, so a trigger that comes again meanwhile finds it done.
    m_extendedHandshakeSent = true;
    ZVLOG_OBJ_DEBUG(this, "Sending extension handshake to %s", m_conn->getName().c_str());
    const std::vector<char> bytes = extendedHandshake();
    m_conn->sendExtension(EXTENDED_HANDSHAKE_ID, ZVByteRange(bytes));
}

// Routes a message by the id we handed out: 0 is the peer's extended handshake, a registered id
// goes to its listener, whose result is returned. An id we never assigned is a failure.
ZVResult ZVExtensionManager::receivedMessage(char id, const char* payload, unsigned length)
{
    if (!gExtensionMap) {
        ZVLOG_OBJ_ERROR(this, "ZVExtensionManager not initialized");
        return ZV_FAILURE;
    }
    // Where char is signed, id 200 would arrive as -56 and match nothing in the registry.
    const unsigned int localId = static_cast<unsigned char>(id);
    // We never told such a peer our ids.
    if (!m_peerSupports) {
        ZVLOG_OBJ_DEBUG(this, "extension message %u from %s, which did not offer the extension protocol, ignored",
                        localId, m_conn->getName().c_str());
        return ZV_OK;
    }
    if (localId == 0)
        return receivedExtendedHandshake(payload, length);
    std::map<int, ZVExtensionListenerInfo>::const_iterator it = gExtensionMap->find(static_cast<int>(localId));
    if (it == gExtensionMap->end()) {
        ZVLOG_OBJ_WARN(this, "Peer sent an unrecognized extension: %u", localId);
        return ZV_FAILURE;
    }
    return it->second.listener->receivedMsg(m_conn, payload, length);
}

// Brings the peer's ids up to date from its handshake, which may come more than once. Names left
// out keep their earlier id; to withdraw an extension the peer must name it with id 0.
ZVResult ZVExtensionManager::receivedExtendedHandshake(const char* payload, unsigned length)
{
    ZVExtensionParser parser;
    if (!parser.parse(payload, length)) {
        ZVLOG_OBJ_WARN(this, "extended handshake of %s could not be parsed", m_conn->getName().c_str());
        return ZV_FAILURE;
    }
    // A repeated handshake without it keeps what the peer said before.
    if (parser.requestQueue() != 0)
        m_peerRequestQueue = parser.requestQueue();
    for (const auto& entry : parser.extensions()) {
        const std::string& name = entry.first;
        ZVExtensionListener* listener = nullptr;
        // The loop runs to the end, so if two extensions share a name the later registration gets
        // the calls.
        for (const auto& reg : *gExtensionMap)
            if (reg.second.name == name)
                listener = reg.second.listener.get();
        // Only the low byte goes on the wire, and a zero byte there would be
        // the extended handshake's id: such an id withdraws the extension.
        const uint32_t peerId = entry.second & 0xFF;
        std::map<std::string, uint32_t>::iterator known = m_peerExtensions.find(name);
        if (peerId != 0) {
            // A repeated handshake that changes nothing adds nothing (and
            // starts no second peer exchange).
            if (known != m_peerExtensions.end() && known->second == peerId)
                continue;
            // Names we have no listener for are still stored, but up to a limit, so that a peer
            // cannot grow the map without bound. A new id for a known name is not counted again.
            if (known == m_peerExtensions.end() && listener == nullptr) {
                if (m_unknownPeerExtensions >= MAX_UNKNOWN_PEER_EXTENSIONS) {
                    ZVLOG_OBJ_DEBUG(this, "Ignoring extension %s of connection %s: too many unknown extensions",
                                name.c_str(), m_conn->getName().c_str());
                    continue;
                }
                ++m_unknownPeerExtensions;
            }
            ZVLOG_OBJ_DEBUG(this, "Adding extension %s (%u) for connection %s", name.c_str(), peerId,
                        m_conn->getName().c_str());
            // Stored before the listener is told, so that it can send to the peer from within
            // enabled().
            m_peerExtensions[name] = peerId;
            if (listener)
                listener->enabled(m_conn);
        } else {
            ZVLOG_OBJ_DEBUG(this, "Removing extension %s from connection %s", name.c_str(), m_conn->getName().c_str());
            // Called while the entry still exists, so the old id can still be looked up during the
            // call.
            if (listener)
                listener->disabled(m_conn);
            if (known != m_peerExtensions.end()) {
                // Gives back the place taken when the unknown name was added, keeping the count
                // equal to the unknown names stored.
                if (listener == nullptr)
                    --m_unknownPeerExtensions;
                m_peerExtensions.erase(known);
            }
        }
    }
    return ZV_OK;
}

// 0 means the peer does not offer the extension; this is unambiguous because a zero id is never
// stored.
uint32_t ZVExtensionManager::peerId(const char* name) const
{
    std::map<std::string, uint32_t>::const_iterator it = m_peerExtensions.find(name);
    return it == m_peerExtensions.end() ? 0 : it->second;
}

// False covers both an extension the peer lacks and a send that failed.
bool ZVExtensionManager::sendExtension(const char* name, const ZVByteRange& payload)
{
    const uint32_t id = peerId(name);
    if (id == 0) {
        ZVLOG_OBJ_DEBUG(this, "Discarding extension message %s to %s", name, m_conn->getName().c_str());
        return false;
    }
    return m_conn->sendExtension(static_cast<char>(id), payload) == ZV_OK;
}

// Builds the front of a message whose payload the caller sends itself. The length counts the type
// byte and the id byte too, so a payload of 100 gives 102. The buffer stays empty if the peer
// lacks the extension.
ZVBuf ZVExtensionManager::header(const char* name, unsigned payloadLength)
{
    ZVBuf b;
    const uint32_t id = peerId(name);
    if (id == 0)
        return b;
    b.putUint32(payloadLength + 2);
    const char head[2] = {ZV_PEER_MSG_EXTENSION, static_cast<char>(id)};
    b.putn(head, 2);
    return b;
}

bool ZVExtensionManager::extensionAvailable(const char* name) const
{
    return peerId(name) != 0;
}

// The first turn is granted whatever the time. A refusal leaves the last time alone, so asking
// early does not delay the next turn: with 60 seconds and a turn at 0, asking at 50 fails and at
// 60 succeeds.
bool ZVExtensionManager::takePeerExchangeTurn(std::chrono::steady_clock::time_point now,
                                              std::chrono::milliseconds interval)
{
    if (m_pexTaken && now - m_lastPex < interval)
        return false;
    m_pexTaken = true;
    m_lastPex = now;
    return true;
}
