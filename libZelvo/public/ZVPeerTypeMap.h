#pragma once

#include <cstdint>
#include <map>
#include <sstream>

#include "ZVPeerType.h"

class ZVStanza;

// Byte counters by kind of peer, iterated in ascending kind; a kind without
// an entry counts as 0. A plain value: owners copy it across threads.
class ZVPeerTypeMap {
public:
    typedef std::map<ZVPeerType, uint64_t> Map;
    typedef Map::const_iterator const_iterator;

    ZVPeerTypeMap() {}

    // Creates the kind's counter with 0 when absent.
    uint64_t& operator[](const ZVPeerType& t) { return m_counts[t]; }
    uint64_t getVal(ZVPeerType t) const;
    bool hasType(ZVPeerType t) const { return m_counts.count(t) != 0; }
    void erase(ZVPeerType t) { m_counts.erase(t); }
    ZVPeerTypeMap& operator+=(const ZVPeerTypeMap& other);

    uint64_t total() const;
    // These look their kinds up with operator[], so afterwards the map holds
    // an entry (maybe 0) for every kind summed, and saveXml writes them too.
    uint64_t tcpBytes();  // 1, 6, 9, 10
    uint64_t udpBytes();  // 4, 7, 8
    uint64_t httpBytes(); // 5, 11

    // One "<entry> <type>T</type> <count>N</count> </entry>" line per entry,
    // indented by indent blanks (at most 64); a negative indent writes
    // neither the blanks nor the line feed.
    void saveXml(std::stringstream& out, int indent) const;
    // Empties the map, then takes every well-formed "entry" child of element
    // (null: stays empty). Entries come from the state file on disk, so bad
    // ones are skipped with a debug line, never trusted.
    void loadXml(ZVStanza* element);

    const_iterator begin() const { return m_counts.begin(); }
    const_iterator end() const { return m_counts.end(); }
    size_t size() const { return m_counts.size(); }

private:
    Map m_counts;
};
