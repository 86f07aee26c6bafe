#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"
#include "ZVParseResult.h"
#include "ZVResult.h"

class ZVBufChain;
class ZVHttpPacketListener;

// One request of a ZVHttpRequestStream, or the answer to one: owners build
// requests, the stream builds the answers. Used on the stream's net core.
class ZVHttpPacket : private boost::noncopyable {
public:
    // An answer whose Content-Length is above this is refused.
    static const uint32_t ZV_HTTP_PACKET_MAX_BODY = 20 * 1024 * 1024;
    // A status or header line longer than this is refused...
    static const uint32_t ZV_HTTP_PACKET_MAX_LINE = 64 * 1024;
    // ...and so is a head longer than this in all.
    static const uint32_t ZV_HTTP_PACKET_MAX_HEAD = 1024 * 1024;

    // http10 writes "HTTP/1.0" in the request line, else "HTTP/1.1".
    ZVHttpPacket(const boost::shared_ptr<ZVHttpPacketListener>& listener, bool http10);
    ~ZVHttpPacket();

    void setType(const std::string& method);
    // Keeps the whole URL (for proxies) and the request target: the path and
    // the query rebuilt from its parameters. Throws the URL parser's
    // ZVResultException for a bad percent escape.
    void setUrl(const std::string& url);
    void setHeader(const std::string& name, const std::string& value);
    void removeHeader(const std::string& name);
    // Names match without regard to case; empty when absent.
    std::string getHeader(const std::string& name) const;

    uint32_t getResultCode() const { return m_status; }
    const std::string& getReason() const { return m_reason; }
    const std::string& getUrl() const { return m_url; }
    const std::string& getTarget() const { return m_target; }
    const std::string& getMethod() const { return m_method; }
    bool isHttp10() const { return m_http10; }
    const std::map<std::string, std::string>& getHeaders() const { return m_headers; }
    bool isComplete() const { return m_state == STATE_DONE; }

    bool expectsNoContent() const { return m_method == "HEAD"; }
    // The answer to a HEAD: its Content-Length is kept but no body is read.
    void dontParseContent() { m_noContent = true; }

    // The request head, with the whole URL as target when fullUrl is set
    // (requests through a proxy); cached until the packet changes.
    const std::string& formatRequestHeader(bool fullUrl);

    // Reads an answer from the front of chain and consumes what it read
    // (counted in consumed): ZV_PARSE_DONE once complete (and on every later
    // call), ZV_PARSE_MORE while more is needed, ZV_PARSE_BAD for bytes that
    // are no acceptable answer (badReason says why; the failing line stays
    // in the chain and every later call says BAD). Throws nothing.
    ZVParseResult parseStream(ZVBufChain& chain, uint32_t* consumed);
    // ZV_PARSE_REASON_NONE until parseStream said BAD.
    ZVParseReason badReason() const { return m_badReason; }
    // Bytes the head's line-end searches looked at, over all calls.
    uint64_t scannedBytes() const { return m_scannedBytes; }

    void deliverSuccess(const boost::shared_ptr<ZVHttpPacket>& response);
    void deliverFailure(const boost::shared_ptr<ZVHttpPacket>& response, ZVResult code);

    // Request: the body to send. Answer: the body received.
    ZVBuf body;

private:
    enum State { STATE_STATUS = 0, STATE_HEADERS = 1, STATE_BODY = 2, STATE_DONE = 3 };

    // ZV_PARSE_REASON_NONE when the line was taken.
    ZVParseReason parseStatusLine(const std::string& line);
    ZVParseReason parseHeaderLine(const std::string& line);
    ZVParseResult fail(ZVParseReason reason);

    bool m_http10;
    boost::shared_ptr<ZVHttpPacketListener> m_listener;
    std::string m_method;
    std::string m_url;
    std::string m_headerText;
    int m_state;
    uint32_t m_contentLength;
    uint32_t m_headBytes;
    // Bytes of the current head line already searched for its end.
    uint32_t m_lineScanned;
    uint64_t m_scannedBytes;
    std::map<std::string, std::string> m_headers;
    uint32_t m_status;
    std::string m_reason;
    bool m_noContent;
    std::string m_target;
    ZVParseReason m_badReason;
};
