/*
 * Reads the name-to-number dictionary under the key "m" from a bencoded dictionary and skips the
 * other values. ZVBencode_parsen drives it through the on... callbacks, which move m_state along.
 * For d1:md6:ut_pexi1ee1:v3:abce the states run Start, TopKey, AwaitingM, MKey, MValue, MKey,
 * TopKey, TopValue, TopKey, Done.
 */
#include "ZVExtensionParser.h"

#include "ZVBencode.h"

namespace {

const int kGoOn = 1;
const int kStop = 0;

} // namespace

bool ZVExtensionParser::parse(const char* payload, unsigned length)
{
    const unsigned int used = ZVBencode_parsen(*this, payload, length);
    // Both tests are needed: the length refuses bytes after the dictionary, the state one that
    // never closed.
    return used == length && m_state == State::Done;
}

int ZVExtensionParser::fail()
{
    // No callback has a case for Bad, so any later one fails as well.
    m_state = State::Bad;
    return kStop;
}

int ZVExtensionParser::onInt(long long value)
{
    switch (m_state) {
    case State::TopValue:
        m_state = State::TopKey;
        return kGoOn;
    case State::MValue:
        m_extensions[m_pendingName] = static_cast<uint32_t>(value);
        m_state = State::MKey;
        return kGoOn;
    case State::Skipping:
        return kGoOn;
    default:
        return fail();
    }
}

int ZVExtensionParser::onString(const char*, unsigned int)
{
    switch (m_state) {
    case State::TopValue:
        m_state = State::TopKey;
        return kGoOn;
    case State::Skipping:
        return kGoOn;
    default:
        return fail();
    }
}

int ZVExtensionParser::open()
{
    switch (m_state) {
    case State::Start:
        m_state = State::TopKey;
        return kGoOn;
    case State::AwaitingM:
        m_state = State::MKey;
        return kGoOn;
    case State::TopValue:
        m_state = State::Skipping;
        // The container just opened counts as 1; a list within a list goes 1, 2, 1, 0, and at 0
        // the next top-level key is due.
        m_depth = 1;
        return kGoOn;
    case State::Skipping:
        ++m_depth;
        return kGoOn;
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
    return kGoOn;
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
        return kGoOn;
    case State::MKey:
        // An empty or overlong name fails the whole parse instead of being skipped.
        if (length < 1 || length > kMaxNameLength)
            return fail();
        m_pendingName.assign(key, length);
        m_state = State::MValue;
        return kGoOn;
    case State::Skipping:
        return kGoOn;
    default:
        return fail();
    }
}

int ZVExtensionParser::onDictEnd(const char*, unsigned int)
{
    // The end of the outer dictionary finishes the parse, the end of "m" returns to the top level,
    // and other ends belong to a skipped value.
    switch (m_state) {
    case State::TopKey:
        m_state = State::Done;
        return kGoOn;
    case State::MKey:
        m_state = State::TopKey;
        return kGoOn;
    default:
        return close();
    }
}
