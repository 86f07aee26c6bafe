#pragma once

#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

class ZVPeerConn;
class ZVTimeSeries;

// Offences per peer over the last four hours; four make a ban. One per
// connection manager, core thread only.
class ZVBanList : private boost::noncopyable {
public:
    static constexpr int64_t BAN_COUNT = 4;
    static constexpr uint32_t WINDOW_MS = 14400u * 1000u;
    // Above MAX_ENTRIES the oldest entries go until TRIMMED_ENTRIES remain.
    static constexpr std::size_t MAX_ENTRIES = 500;
    static constexpr std::size_t TRIMMED_ENTRIES = 400;

    class Entry {
    public:
        Entry(const std::string& key, uint32_t nowMs, int64_t lastBan);
        std::string m_key;
        boost::shared_ptr<ZVTimeSeries> m_offences;
        int64_t m_lastBan;
    };

    struct byKey {};
    struct byLastBan {};

    ZVBanList();
    ~ZVBanList();

    // One offence of the connection's peer; true when it is now banned.
    bool ban(ZVPeerConn* conn);
    // The same by the peer's ban name, for a peer whose connection may be gone.
    bool ban(const std::string& key);
    bool isBanned(const std::string& key);
    bool isBanned(ZVPeerConn* conn);
    void trimBanList();
    std::size_t size() const { return m_entries.size(); }

    // Tests move time: the interval clock (ms) and the wall clock (us).
    void setClock(const boost::function<uint32_t()>& intervalNow, const boost::function<int64_t()>& now);

private:
    typedef boost::multi_index_container<
        boost::shared_ptr<Entry>,
        boost::multi_index::indexed_by<
            boost::multi_index::ordered_unique<boost::multi_index::tag<byKey>,
                                               boost::multi_index::member<Entry, std::string, &Entry::m_key> >,
            boost::multi_index::ordered_non_unique<boost::multi_index::tag<byLastBan>,
                                                   boost::multi_index::member<Entry, int64_t, &Entry::m_lastBan> > > >
        Entries;

    Entries m_entries;
    boost::function<uint32_t()> m_intervalNow;
    boost::function<int64_t()> m_now;
};
