/*
 * Holds one 64-bit count per peer type in a map, sums the counts overall or by transport, and
 * carries them through XML. saveXml writes one entry for each map key, and loadXml reads that
 * layout back in place of what the map held.
 */
#include "ZVPeerTypeMap.h"

#include <boost/regex.hpp>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "ZVLog.h"
#include "ZVStanza.h"

namespace {

const int MAX_INDENT = 64;

// Decimal digits only (the patterns guarantee that); false when the value
// does not fit, since a counter or kind that large cannot be ours.
bool parseDecimal(const std::string& digits, uint64_t limit, uint64_t& out)
{
    uint64_t value = 0;
    for (size_t i = 0; i < digits.size(); ++i) {
        const uint64_t digit = (uint64_t)(digits[i] - '0');
        // Tested before the multiplication, so the value can neither pass limit nor wrap. With
        // limit 4294967295 and value 429496729, digit 5 still fits while digit 6 is turned down.
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

} // namespace

// Uses find, so asking about an absent type gives 0 without adding an entry that saveXml would
// then write.
uint64_t ZVPeerTypeMap::getVal(ZVPeerType t) const
{
    Map::const_iterator it = m_counts.find(t);
    return it == m_counts.end() ? 0 : it->second;
}

ZVPeerTypeMap& ZVPeerTypeMap::operator+=(const ZVPeerTypeMap& other)
{
    for (Map::const_iterator it = other.m_counts.begin(); it != other.m_counts.end(); ++it)
        m_counts[it->first] += it->second;
    return *this;
}

uint64_t ZVPeerTypeMap::total() const
{
    uint64_t sum = 0;
    for (Map::const_iterator it = m_counts.begin(); it != m_counts.end(); ++it)
        sum += it->second;
    return sum;
}

// Types outside the TCP, UDP and HTTP groups count only in total(), so the three group sums can
// add up to less than it.
uint64_t ZVPeerTypeMap::tcpBytes()
{
    return (*this)[ZVPeerType::tcpOpen] + (*this)[ZVPeerType::tcpTimed] + (*this)[ZVPeerType::tcpIndependent] +
           (*this)[ZVPeerType::tcpDependent];
}

uint64_t ZVPeerTypeMap::udpBytes()
{
    return (*this)[ZVPeerType::udpIndependent] + (*this)[ZVPeerType::udpDependent] + (*this)[ZVPeerType::udpTimed];
}

uint64_t ZVPeerTypeMap::httpBytes()
{
    return (*this)[ZVPeerType::peerHttp] + (*this)[ZVPeerType::peerHttpLive];
}

void ZVPeerTypeMap::saveXml(std::stringstream& out, int indent) const
{
    // A negative indent means compact output, with neither padding nor line breaks.
    const std::string pad(indent < 0 ? 0 : (size_t)(indent > MAX_INDENT ? MAX_INDENT : indent), ' ');
    const char* newline = indent < 0 ? "" : "\n";
    for (Map::const_iterator it = m_counts.begin(); it != m_counts.end(); ++it)
        out << pad << "<entry> <type>" << (unsigned int)it->first << "</type> <count>" << it->second
            << "</count> </entry>" << newline;
}

void ZVPeerTypeMap::loadXml(ZVStanza* element)
{
    // Cleared before the null check, so loading from a null element leaves an empty map, not the
    // old counts.
    m_counts.clear();
    if (!element)
        return;
    static const boost::regex typePattern("\\s*(\\d+)\\s*");
    // Text may follow the count, so "12 bytes" loads as 12; a type allows only white space around
    // its digits.
    static const boost::regex countPattern("\\s*(\\d+).*");
    for (size_t i = 0; i < element->children.size(); ++i) {
        ZVStanza* child = element->children[i].get();
        if (!child)
            continue;
        if (!child->tagMatches("entry")) {
            ZVLOG_OBJ_DEBUG(this, "Unrecognized ZVPeerTypeMap stanza tag <%s>", child->tag.c_str());
            continue;
        }
        const std::string& typeText = child->findStanzaText("type");
        const std::string& countText = child->findStanzaText("count");
        if (typeText.empty() || countText.empty())
            continue;
        boost::smatch typeMatch, countMatch;
        uint64_t type = 0, count = 0;
        if (!boost::regex_match(typeText, typeMatch, typePattern) ||
            !boost::regex_match(countText, countMatch, countPattern) ||
            !parseDecimal(typeMatch[1].str(), std::numeric_limits<uint32_t>::max(), type) ||
            !parseDecimal(countMatch[1].str(), std::numeric_limits<uint64_t>::max(), count)) {
            ZVLOG_OBJ_DEBUG(this, "Bad data loading a ZVPeerTypeMap entry");
            continue;
        }
        // If a type occurs twice, the last count wins.
        m_counts[(ZVPeerType)(uint32_t)type] = count;
    }
}
