// A connection's extension state fed a peer's message 20s, extended
// handshakes and peer exchanges among them, as a hostile peer may send them:
// whatever it sends, it registers a bounded number of names, our messages go
// out exactly when the peer has an id for them, and nothing is fed once a
// message has closed the connection.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "ZVByteRange.h"
#include "ZVExtensionConn.h"
#include "ZVExtensionListener.h"
#include "ZVExtensionManager.h"
#include "ZVFuzzSplit.h"
#include "ZVLog.h"
#include "ZVNetAddr.h"
#include "ZVPexConnMan.h"
#include "ZVPexListener.h"

namespace {

class CountingConnMan : public ZVPexConnMan {
public:
    void sendFirstPeerExchange(ZVExtensionConn&) override { ++firstExchanges; }
    void exchangedPeers(const std::list<ZVNetAddr>&, const std::list<ZVNetAddr>&) override {}
    bool isOwnListenAddr(const ZVNetAddr&) override { return false; }
    unsigned firstExchanges = 0;
};

// The live stream's listener stands in: it only takes its messages.
class QuietListener : public ZVExtensionListener {
public:
    void enabled(ZVExtensionConn*) override {}
    void disabled(ZVExtensionConn*) override {}
    ZVResult receivedMsg(ZVExtensionConn*, const char*, unsigned) override { return ZV_OK; }
};

class Conn : public ZVExtensionConn {
public:
    explicit Conn(ZVPexConnMan* cm) : m_connMan(cm), m_name("10.0.0.1:6881"), m_manager(this) {}
    ZVResult sendExtension(char, const ZVByteRange&) override
    {
        ++sent;
        return ZV_OK;
    }
    const std::string& getName() override { return m_name; }
    ZVPexConnMan* getPexConnMan() override { return m_connMan; }
    ZVExtensionManager& getExtensionManager() override { return m_manager; }
    unsigned sent = 0;

private:
    ZVPexConnMan* m_connMan;
    std::string m_name;
    ZVExtensionManager m_manager;
};

bool registry()
{
    ZVExtensionManager::initApp();
    ZVExtensionManager::registerCallback("ZV_pex", new ZVPexListener());
    ZVExtensionManager::registerCallback("ZV_livestream1", new QuietListener());
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (ZVLog_logLevels(false, false, false, false), ZVLog_logToStdout(false), true);
    (void)quiet;
    static const bool ready = registry();
    (void)ready;
    const zvfuzz::Split cut = zvfuzz::split(data, size);
    CountingConnMan connMan;
    Conn conn(&connMan);
    ZVExtensionManager& manager = conn.getExtensionManager();
    const char reserved[8] = {0, 0, 0, 0, 0, 0x10, 0, 0};
    manager.receivedFlags(reserved);
    manager.sentMainHandshake();
    size_t pos = 0;
    unsigned handshakes = 0;
    // Each piece is one message 20: its first byte the id, the rest the payload.
    for (const size_t n : cut.pieces) {
        const char* msg = cut.bytes.data() + pos;
        pos += n;
        if (msg[0] == 0)
            ++handshakes;
        const ZVResult r = manager.receivedMessage(msg[0], msg + 1, static_cast<unsigned>(n - 1));
        if (manager.peerExtensionCount() > 2 + ZVExtensionManager::MAX_UNKNOWN_PEER_EXTENSIONS)
            __builtin_trap();
        // A first exchange only where a handshake (re)named ZV_pex.
        if (connMan.firstExchanges > handshakes)
            __builtin_trap();
        for (const char* name : {"ZV_pex", "ZV_livestream1", "ZV_other"}) {
            const unsigned before = conn.sent;
            const bool went = manager.sendExtension(name, ZVByteRange("x", 1));
            if (went != manager.extensionAvailable(name) || (conn.sent != before) != went)
                __builtin_trap();
        }
        if (r != ZV_OK)
            break;   // the connection closes: nothing more is read
    }
    return 0;
}
