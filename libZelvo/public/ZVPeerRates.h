#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

// The rates of one transfer's established peer connections, one entry each;
// filled by the connection manager on the core thread and copied out.
class ZVPeerRates {
public:
    struct Entry {
        Entry(uint32_t r, uint64_t b) : downRate(r), bytesReceived(b) {}
        uint32_t downRate;      // bytes per second
        uint64_t bytesReceived;
    };
    typedef std::list<Entry>::const_iterator const_iterator;

    void add(uint32_t downRate, uint64_t bytesReceived) { m_entries.push_back(Entry(downRate, bytesReceived)); }
    void clear() { m_entries.clear(); }
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }

private:
    std::list<Entry> m_entries;
};
