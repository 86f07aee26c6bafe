/*
 * Walks a bencoded dictionary through callbacks and keeps two things from it: the name-to-number
 * entries of the dictionary under "m" and the integer under "reqq". m_state says what may come
 * next, and each callback checks it, then moves it on or ends in Bad, which has no way out. Other
 * top-level values are passed over in Skipping while m_depth counts the open containers. Nothing
 * sets the state back to Start, so one object reads one payload.
 */
#include "ZVExtensionParser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ZVBencode.h"

namespace {

const int GO_ON = 1;
const int STOP = 0;

} // namespace

bool ZVExtensionParser::parse(const char* payload, unsigned length)
{
    const unsigned int used = ZVBencode_parsen(*this, payload, length);
    // Both conditions are needed: the length check refuses bytes after the closing dictionary, and
    // Done refuses a payload that ends before it.
    return used == length && m_state == State::Done;
}

int ZVExtensionParser::fail()
{
    m_state = State::Bad;
    return STOP;
}

int ZVExtensionParser::onInt(long long value)
{
    switch (m_state) {
    case State::TopValue:
        // Clamped to 32 bits: -5 becomes 0 and 5000000000 becomes 4294967295.
        if (m_valueIsReqq)
            m_requestQueue = value > 0 ? static_cast<uint32_t>(std::min<long long>(value, UINT32_MAX)) : 0;
        m_state = State::TopKey;
        return GO_ON;
    case State::MValue:
        m_extensions[m_pendingName] = static_cast<uint32_t>(value);
        m_state = State::MKey;
        return GO_ON;
    case State::Skipping:
        return GO_ON;
    default:
        return fail();
    }
}

int ZVExtensionParser::onString(const char*, unsigned int)
{
    switch (m_state) {
    case State::TopValue:
        m_state = State::TopKey;
        return GO_ON;
    case State::Skipping:
        return GO_ON;
    default:
        return fail();
    }
}

int ZVExtensionParser::open()
{
    switch (m_state) {
    case State::Start:
        m_state = State::TopKey;
        return GO_ON;
    case State::AwaitingM:
        m_state = State::MKey;
        return GO_ON;
    case State::TopValue:
        m_state = State::Skipping;
        // The container being entered is level one. For a skipped list inside a list m_depth runs
        // 1, 2, 1, 0, and at 0 a top-level key is due again.
        m_depth = 1;
        return GO_ON;
    case State::Skipping:
        ++m_depth;
        return GO_ON;
    default:
        return fail();
    }
}

int ZVExtensionParser::close()
{
    if (m_state != State::Skipping)
        return fail();
    if (--m_depth == 0)
        m_state = State::TopKey;
    return GO_ON;
}

int ZVExtensionParser::onListStart()
{
    // Lists appear only inside skipped values.
    if (m_state == State::Start || m_state == State::AwaitingM)
        return fail();
    return open();
}

int ZVExtensionParser::onListEnd()
{
    return close();
}

int ZVExtensionParser::onDictStart()
{
    return open();
}

int ZVExtensionParser::onDictElement(const char* key, unsigned int length)
{
    switch (m_state) {
    case State::TopKey:
        m_state = length == 1 && key[0] == 'm' ? State::AwaitingM : State::TopValue;
        // Set anew for each top-level key, so an integer under another key can't overwrite
        // m_requestQueue.
        m_valueIsReqq = length == 4 && std::memcmp(key, "reqq", 4) == 0;
        return GO_ON;
    case State::MKey:
        if (length < 1 || length > MAX_NAME_LENGTH)
            return fail();
        m_pendingName.assign(key, length);
        m_state = State::MValue;
        return GO_ON;
    case State::Skipping:
        return GO_ON;
    default:
        return fail();
    }
}

int ZVExtensionParser::onDictEnd(const char*, unsigned int)
{
    switch (m_state) {
    case State::TopKey:
        m_state = State::Done;
        return GO_ON;
    case State::MKey:
        m_state = State::TopKey;
        return GO_ON;
    default:
        return close();
    }
}
