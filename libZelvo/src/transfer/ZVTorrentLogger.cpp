/*
 * Keeps a text log of what was received over each peer connection. connected() notes a start time
 * in a map, and disconnected() turns that entry into a finished line in the log. save() writes the
 * finished lines, then a line for each connection still open, and load() takes such text back in.
 * The null logger stands in when logging is off.
 */
#include "ZVTorrentLogger.h"

#include <cinttypes>

#include "ZVLog.h"
#include "ZVPeerConn.h"
#include "ZVRuntime.h"
#include "ZVUtil.h"

ZVTorrentLogger* ZVTorrentLogger::createForLevel(unsigned int level)
{
    // Only the lowest bit counts: levels 1 and 3 log, 0 and 2 do not. The caller receives a newly
    // allocated object either way.
    if ((level & 1u) != 0)
        return new ZVSimpleTorrentLogger();
    return new ZVNullTorrentLogger();
}

void ZVSimpleTorrentLogger::load(ZVBuf* buf)
{
    m_log.init(ZVBuf::MIN_CAPACITY);
    if (buf != nullptr && buf->length > 0)
        m_log.putn(buf->data, buf->length);
}

void ZVSimpleTorrentLogger::save(ZVBuf* buf)
{
    if (buf == nullptr)
        return;
    buf->init(ZVBuf::MIN_CAPACITY);
    if (m_log.length > 0)
        buf->putn(m_log.data, m_log.length);
    // Open connections are written as if they ended now, with one time for all of them. They stay
    // in the map, so a later save writes them again with a later end.
    const int64_t now = PR_Now();
    for (const auto& entry : m_open)
        appendLine(buf, entry.first, entry.second, now);
}

void ZVSimpleTorrentLogger::setPid(const std::vector<char>& pid)
{
    const std::string hex = ZVUtil_hexEncode(pid.data(), static_cast<unsigned int>(pid.size()));
    char* line = PR_smprintf("<id pid=\"%s\" />\n", hex.c_str());
    if (line != nullptr) {
        m_log.put(line);
        PR_smprintf_free(line);
    }
}

void ZVSimpleTorrentLogger::connected(ZVPeerConn* conn)
{
    m_open[conn] = PR_Now();
}

void ZVSimpleTorrentLogger::disconnected(ZVPeerConn* conn)
{
    auto it = m_open.find(conn);
    // A connection that was never noted as connected has no start time and leaves no line.
    if (it == m_open.end())
        return;
    appendLine(&m_log, conn, it->second, PR_Now());
    m_open.erase(it);
}

void ZVSimpleTorrentLogger::appendLine(ZVBuf* out, ZVPeerConn* conn, int64_t start, int64_t end)
{
    // The name, peer id and byte count are read here and not at connect time, so conn must still
    // be alive, also for entries that save() finds open.
    const std::string name = conn->getName();
    const std::string pid = conn->getPidStr();
    char* line = PR_smprintf("<received start=\"%lld\" end=\"%lld\" name=\"%s\" pid=\"%s\" via=\"%s\" "
                             "direction=\"%s\" bytes=\"%llu\" />\n",
                             static_cast<long long>(start), static_cast<long long>(end), name.c_str(), pid.c_str(),
                             ZVPeerType_shortName(conn->peerType()), conn->getLocallyInitiated() ? "out" : "in",
                             static_cast<unsigned long long>(conn->getBytesReceived()));
    // PR_smprintf returns null when it cannot allocate; the line is then left out. Its buffer has
    // to go back through PR_smprintf_free.
    if (line != nullptr) {
        out->put(line);
        PR_smprintf_free(line);
    }
}

void ZVNullTorrentLogger::save(ZVBuf* buf)
{
    if (buf != nullptr)
        buf->init(ZVBuf::MIN_CAPACITY);
}
