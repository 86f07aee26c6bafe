#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVResult.h"

class ZVStanza;

// The byte format of the service's SOAP 1.1 messages: the envelope every
// request is wrapped in, and the parts of an answer the transport reads.
class ZVSoapEnvelope {
public:
    static const char* const SOAP_NS; // the SOAP 1.1 envelope namespace

    // The one way a text enters an envelope, as element text or as an
    // attribute value in either quote: markup, quotes, line breaks and bytes
    // that are not UTF-8 become references, so what a server handed us (a
    // session id, a namespace, usage data) cannot break the message. With
    // high, every character above 127 becomes a reference too.
    static std::string escape(const std::string& text, bool high = false);

    // The whole envelope text. Every inserted text except the body (which
    // its exchange wrote as XML) is escaped for an attribute value.
    static std::string build(const std::string& ns, const std::string& sessionId, unsigned int retry,
                             uint64_t timeStamp, const std::string& msgId, const std::string& body);

    // What an answer carries. The pointers point into tree.
    struct Answer {
        Answer() : parsed(false), envelope(nullptr), header(nullptr), body(nullptr), zoneAuth(nullptr) {}
        boost::shared_ptr<ZVStanza> tree;
        bool parsed;
        const ZVStanza* envelope;
        const ZVStanza* header;
        const ZVStanza* body;     // only when the header exists too
        const ZVStanza* zoneAuth;
        std::string sessionId;
        std::string messageId;
    };
    // Parses with namespaces; ns is the service namespace of Session,
    // Message and ZoneAuth. A text starting "<?xml" is read after its first ">".
    static void parse(const char* text, size_t length, const std::string& ns, Answer* out);

    // The body's Fault element, or null.
    static const ZVStanza* fault(const ZVStanza* body);
    // Its faultstring text; empty without one.
    static std::string faultString(const ZVStanza* body);
    // The code of a server error name; ZV_FAILURE for an unknown one.
    static ZVResult interpretFaultString(const std::string& text);
};
