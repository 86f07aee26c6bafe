#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVFlow.h"
#include "ZVParseResult.h"

class ZVByteRange;

// Receiver of the requests that one connection's parser finds, called inside
// streamParse on the connection's thread.
class ZVHttpRequestParserListener {
public:
    virtual ~ZVHttpRequestParserListener();
    // Only well-formed requests arrive; a malformed input is the parser's
    // ZV_PARSE_BAD, with its reason. ZV_STOP ends the parser's call at once, after this request.
    virtual ZVFlow onRequest(const std::string& method, const std::string& url,
                           const std::map<std::string, std::string>& params,
                           const std::map<std::string, std::string>& headers, const std::vector<char>& body) = 0;
    // The parser gives up on the connection altogether.
    virtual void onFailure() = 0;
};

// Turns the bytes a local client sends on one connection into requests,
// incrementally: the caller offers all of its input not yet consumed each
// time more arrives, and drops what the parser reports consumed; an
// incomplete line or body stays with the caller until the next offer.
// HTTP/1.0 and 1.1 request lines alike; bodies are delimited by
// "Content-Length" only, so a request that names a "Transfer-Encoding" is
// refused rather than misread.
//
// Header names are matched without regard to case and stored in one
// spelling: each "-"-separated word capitalised ("content-length" is kept
// as "Content-Length"), so handlers look names up in that form.
//
// A malformed input makes the parser bad: the failing line stays unconsumed,
// nothing is delivered for it, and from then on every offer says
// ZV_PARSE_BAD with the same reason. Nothing is thrown on any input.
//
// Limits (the input comes from any local process, or a web page through the
// browser): all bytes a connection's parser consumes plus those it is
// offered stay within MAX_INPUT_BYTES, and a declared body within
// MAX_CONTENT_LENGTH.
class ZVHttpRequestParser {
public:
    static constexpr uint32_t MAX_INPUT_BYTES = 100000;
    static constexpr uint32_t MAX_CONTENT_LENGTH = 10485760;

    explicit ZVHttpRequestParser(const boost::shared_ptr<ZVHttpRequestParserListener>& listener);

    // data: all unconsumed input, from its first unconsumed byte. *consumed
    // receives the bytes this call consumed from the start of data.
    // ZV_PARSE_DONE: the call ended with a request delivered (what follows a
    // body is left for the next offer); ZV_PARSE_MORE: a request waits for
    // more bytes, or there was nothing; ZV_PARSE_BAD: the input is no
    // acceptable request (badReason says why); the requests before the
    // failing one were delivered.
    ZVParseResult streamParse(const ZVByteRange& data, unsigned long* consumed);
    // The bytes consumed since the parser was made, and whether the request
    // being read is in its header lines: what a caller needs to tell that
    // the request in progress can no longer fit the limit, and how to say so.
    uint32_t consumedTotal() const { return m_consumedTotal; }
    bool inHeaders() const { return m_state == State::Headers; }
    // Why the parser is bad; ZV_PARSE_REASON_NONE while it is not.
    ZVParseReason badReason() const { return m_reason; }
    // Ready for the next request; the connection's byte count and the method
    // check stay.
    void clearState();

    // Whether the request now being delivered (inside onRequest) named
    // HTTP/1.1, whose connections persist unless a side asks otherwise.
    bool isHttp11() const { return m_http11; }

    // The spelling under which a header name is stored.
    static std::string canonicalName(const std::string& name);

    static const char* const methodNames[8];

private:
    enum class State { RequestLine, Headers, Body };

    // ZV_PARSE_REASON_NONE when the line was taken.
    ZVParseReason parseRequestLine(const ZVByteRange& line);
    ZVParseReason parseHeaderLine(const ZVByteRange& line);
    ZVParseResult fail(ZVParseReason reason, const char* what);
    ZVFlow deliver();

    uint32_t m_consumedTotal;
    State m_state;
    uint32_t m_contentLength;
    uint32_t m_bodyReceived;
    bool m_methodSeen;
    ZVParseReason m_reason;
    bool m_http11;
    // Where the search for the next line end resumes in the next offer: the
    // bytes before it are known to hold none.
    unsigned long m_searchFrom;
    std::string m_method;
    std::string m_url;
    // The authority of an absolute-form target ("GET http://host/..."),
    // which stands for the Host header: the server's Host check then holds
    // for it.
    std::string m_targetAuthority;
    std::map<std::string, std::string> m_params;
    std::map<std::string, std::string> m_headers;
    std::vector<char> m_body;
    boost::shared_ptr<ZVHttpRequestParserListener> m_listener;
};
