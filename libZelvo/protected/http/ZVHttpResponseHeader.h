#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVParseResult.h"

class ZVBufChain;
class ZVHttpResponseHeaderListener;

// Reads the head of an HTTP response (status line and header lines up to the
// empty line) from a connection's read queue as the bytes arrive, and keeps
// the status and the headers for lookup by name without regard to case. It
// consumes exactly the head and leaves the body in the queue.
//
// The bytes come from servers and proxies we do not control, so the head has
// a size cap: a head (or a line still waiting for its end) longer than
// MAX_HEAD_BYTES is refused like a malformed one.
//
// Used on the thread of the connection that owns it; writes no log lines.
class ZVHttpResponseHeader {
public:
    // Far above any real response head (servers typically refuse requests
    // with more than 8-16 KiB of header); keeps a peer that never sends the
    // empty line from growing the read queue without bound.
    static constexpr uint32_t MAX_HEAD_BYTES = 64 * 1024;

    // Orders header names so that names differing only in the case of ASCII
    // letters are one key.
    struct ILexCompare {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    typedef std::map<std::string, std::string, ILexCompare> Headers;

    explicit ZVHttpResponseHeader(const boost::shared_ptr<ZVHttpResponseHeaderListener>& listener);

    // Reads as many complete lines as data holds and consumes them; *consumed
    // is set to the bytes consumed by this call. ZV_PARSE_DONE: the head is
    // complete and what is left in data is the body (later calls say DONE
    // again and read nothing). ZV_PARSE_MORE: every complete line was read,
    // the head goes on. ZV_PARSE_BAD: not a well-formed response head, or
    // past the cap; every later call says BAD too.
    ZVParseResult parse(ZVBufChain& data, unsigned long* consumed);

    bool isDone() const { return m_state == State::done; }

    // The value stored under name (without regard to case); an empty string
    // when the response had no such header.
    const std::string& get(const std::string& name) const;
    // Stores value under name, replacing what a name equal without regard to
    // case held.
    void set(const std::string& name, const std::string& value);

    const Headers& headers() const { return m_headers; }

    // Bytes the line-end searches looked at, over all calls.
    uint64_t scannedBytes() const { return m_scannedBytes; }

    // Status code of the status line; 0 until it has been read.
    uint32_t m_status;

private:
    enum class State { statusLine, headerLines, done, bad };

    // Reads what data holds in the state at hand; parse records BAD.
    ZVParseResult step(ZVBufChain& data, unsigned long* consumed);

    // Position of the next "\n" in data before window, or -1.
    long findLineEnd(const ZVBufChain& data, uint32_t window);

    Headers m_headers;
    State m_state;
    boost::shared_ptr<ZVHttpResponseHeaderListener> m_listener;
    // Head bytes consumed over all calls, for the cap.
    uint32_t m_headBytes;
    // Bytes of the current line already searched for its end.
    uint32_t m_lineScanned;
    uint64_t m_scannedBytes;
};
