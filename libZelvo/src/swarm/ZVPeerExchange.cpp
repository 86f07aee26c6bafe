/*
 * Builds and reads peer exchange messages: one count byte for TCP peers, one for UDP peers, then
 * fixed-size IPv4 entries in that order. addPeer collects into two lists that formatMessage writes
 * out, and receivedMessage appends what it decodes to the same lists. Peers that are not IPv4 may
 * be added but are left out of the message.
 */
#include "ZVPeerExchange.h"

#include <boost/asio/ip/address_v4.hpp>

#include "ZVBuf.h"
#include "ZVByteRange.h"
#include "ZVLog.h"

namespace {

// Has to count exactly what putEntries writes; the list's size would include the skipped addresses
// and the receiver's length check would fail.
unsigned int countV4(const std::list<ZVNetAddr>& l)
{
    unsigned int n = 0;
    for (const ZVNetAddr& a : l)
        n += a.address.is_v4() ? 1 : 0;
    return n;
}

void putEntries(const std::list<ZVNetAddr>& l, ZVBuf* out)
{
    for (const ZVNetAddr& a : l) {
        if (!a.address.is_v4())
            continue;
        out->putUint32(a.address.to_v4().to_uint());
        out->putUint16(a.port);
    }
}

void readEntries(const char* p, unsigned int n, std::list<ZVNetAddr>* out)
{
    for (unsigned int i = 0; i < n; ++i, p += ZVPeerExchange::ENTRY_SIZE) {
        const ZVByteRange entry(p, ZVPeerExchange::ENTRY_SIZE);
        ZVNetAddr a;
        a.address = boost::asio::ip::address_v4(entry.sub(0, 4).toUint32());
        a.port = entry.sub(4, 2).toUint16();
        out->push_back(a);
    }
}

} // namespace

void ZVPeerExchange::addPeer(const ZVNetAddr& addr, bool udp)
{
    (udp ? m_udp : m_tcp).push_back(addr);
}

void ZVPeerExchange::formatMessage(ZVBuf* out) const
{
    const unsigned int t = countV4(m_tcp), u = countV4(m_udp);
    // Too many peers of either kind gives a well-formed empty message, not a shortened list.
    if (t > MAX_ENTRIES || u > MAX_ENTRIES) {
        ZVLOG_OBJ_ERROR(this, "trying to format too many peers for exchange");
        const char empty[2] = {0, 0};
        out->putn(empty, 2);
        return;
    }
    const char counts[2] = {static_cast<char>(t), static_cast<char>(u)};
    out->putn(counts, 2);
    putEntries(m_tcp, out);
    putEntries(m_udp, out);
}

ZVResult ZVPeerExchange::receivedMessage(const char* payload, unsigned length)
{
    if (length < 2) {
        ZVLOG_OBJ_WARN(this, "Invalid length for peer exchange message");
        return ZV_FAILURE;
    }
    // Read as unsigned, or a count of 200 would turn negative where char is signed.
    const unsigned int t = static_cast<unsigned char>(payload[0]);
    const unsigned int u = static_cast<unsigned char>(payload[1]);
    // The length has to match exactly: with 6-byte entries, 2 TCP and 1 UDP peers need 20 bytes.
    // This also bounds the reads below, and as it comes before them a refused message leaves both
    // lists unchanged.
    if (length != (t + u) * ENTRY_SIZE + 2) {
        ZVLOG_OBJ_WARN(this, "Incorrect length for peer exchange message, tcpCount %u, udpCount %u, len %u", t, u,
                       length);
        return ZV_FAILURE;
    }
    readEntries(payload + 2, t, &m_tcp);
    readEntries(payload + 2 + t * ENTRY_SIZE, u, &m_udp);
    return ZV_OK;
}
