#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ZVBencodeContentHandler.h"

// Reads a peer's extended handshake: collects the "m" dictionary (extension
// name -> the peer's id for it) and skips every other top-level key whatever
// its value. Anything else (an "m" value that is not an integer, a name
// longer than MAX_NAME_LENGTH, a top level that is not a dictionary) is bad.
class ZVExtensionParser : public ZVBencodeContentHandler {
public:
    static constexpr unsigned int MAX_NAME_LENGTH = 256;

    enum class State {
        Start,
        Done,
        Bad,
        // Inside a nested value of a key other than "m"; depth counts the levels.
        Skipping,
        TopKey,
        TopValue,
        AwaitingM,
        MKey,
        MValue,
    };

    ZVExtensionParser() : m_state(State::Start), m_depth(0), m_requestQueue(0), m_valueIsReqq(false) {}

    // Parses the whole payload: true only when it was one well-formed
    // handshake with no bytes after it.
    bool parse(const char* payload, unsigned length);

    State state() const { return m_state; }
    // A repeated name keeps the last value (its low 32 bits).
    const std::map<std::string, uint32_t>& extensions() const { return m_extensions; }
    // The top-level "reqq" (how many requests the peer queues without
    // dropping any) when it is a positive integer, else 0.
    uint32_t requestQueue() const { return m_requestQueue; }

    int onInt(long long value) override;
    int onString(const char* data, unsigned int length) override;
    int onListStart() override;
    int onListEnd() override;
    int onDictStart() override;
    int onDictElement(const char* key, unsigned int length) override;
    int onDictEnd(const char* start, unsigned int length) override;

private:
    int fail();
    int open();
    int close();

    std::map<std::string, uint32_t> m_extensions;
    State m_state;
    unsigned int m_depth;
    std::string m_pendingName;
    uint32_t m_requestQueue;
    bool m_valueIsReqq;
};
