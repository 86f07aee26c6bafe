#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ZVBuf.h"

class ZVPeerConn;

// The per-transfer connection log handed back to the service with the
// transfer. Core thread only.
class ZVTorrentLogger {
public:
    // Bit 0 of the level chooses the recording logger; the caller owns it.
    static ZVTorrentLogger* createForLevel(unsigned int level);

    virtual ~ZVTorrentLogger() {}
    // The log text becomes a copy of the buffer (null: nothing).
    virtual void load(ZVBuf* buf) = 0;
    // Resets buf and writes the log into it.
    virtual void save(ZVBuf* buf) = 0;
    virtual void setPid(const std::vector<char>& pid) = 0;
    virtual void connected(ZVPeerConn* conn) = 0;
    virtual void disconnected(ZVPeerConn* conn) = 0;
};

// Records one line per connection that ended, and the open ones on save.
class ZVSimpleTorrentLogger : public ZVTorrentLogger {
public:
    void load(ZVBuf* buf) override;
    void save(ZVBuf* buf) override;
    void setPid(const std::vector<char>& pid) override;
    void connected(ZVPeerConn* conn) override;
    void disconnected(ZVPeerConn* conn) override;

    size_t openCount() const { return m_open.size(); }

private:
    void appendLine(ZVBuf* out, ZVPeerConn* conn, int64_t start, int64_t end);

    std::map<ZVPeerConn*, int64_t> m_open;
    ZVBuf m_log;
};

// Logs nothing.
class ZVNullTorrentLogger : public ZVTorrentLogger {
public:
    void load(ZVBuf*) override {}
    void save(ZVBuf* buf) override;
    void setPid(const std::vector<char>&) override {}
    void connected(ZVPeerConn*) override {}
    void disconnected(ZVPeerConn*) override {}
};
