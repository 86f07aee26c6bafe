/*
 * Counts offences per key in a sliding window and calls a key banned once the count reaches
 * BAN_COUNT. Entries sit in one table indexed by key and by the time of the last offence; the
 * second index lets trimming drop the oldest. Both clocks are replaceable through setClock.
 */
#include "ZVBanList.h"

#include "ZVLog.h"
#include "ZVPeerConn.h"
#include "ZVRuntime.h"
#include "ZVTimeSeries.h"

namespace {

uint32_t intervalNow()
{
    return PR_IntervalNow();
}

int64_t wallNow()
{
    return PR_Now();
}

} // namespace

ZVBanList::Entry::Entry(const std::string& key, uint32_t nowMs, int64_t lastBan)
    : m_key(key), m_offences(new ZVTimeSeries(WINDOW_MS, 0, false, nowMs)), m_lastBan(lastBan)
{
}

ZVBanList::ZVBanList() : m_intervalNow(&intervalNow), m_now(&wallNow) {}

ZVBanList::~ZVBanList() {}

void ZVBanList::setClock(const boost::function<uint32_t()>& intervalNow, const boost::function<int64_t()>& now)
{
    m_intervalNow = intervalNow;
    m_now = now;
}

bool ZVBanList::ban(ZVPeerConn* conn)
{
    return ban(conn->banName());
}

bool ZVBanList::ban(const std::string& key)
{
    Entries::index<byKey>::type& keys = m_entries.get<byKey>();
    Entries::index<byKey>::type::iterator it = keys.find(key);
    boost::shared_ptr<Entry> entry;
    if (it == keys.end()) {
        entry.reset(new Entry(key, m_intervalNow(), m_now()));
        // Trimming precedes the insert, so the newcomer cannot be among those dropped. The table
        // may therefore hold MAX_ENTRIES + 1 until the next new key arrives.
        trimBanList();
    } else {
        entry = *it;
        // m_lastBan orders the byLastBan index, so the entry is taken out before the field changes
        // and put back afterwards; changing it in place would leave that index out of order.
        keys.erase(it);
        entry->m_lastBan = m_now();
    }
    m_entries.insert(entry);
    entry->m_offences->add(1, m_intervalNow());
    const int64_t count = entry->m_offences->total();
    ZVLOG_OBJ_DEBUG(this, "Ban count for %s is %lld%s", key.c_str(), static_cast<long long>(count),
                count >= BAN_COUNT ? ", *banned*" : "");
    return count >= BAN_COUNT;
}

bool ZVBanList::isBanned(const std::string& key)
{
    Entries::index<byKey>::type& keys = m_entries.get<byKey>();
    Entries::index<byKey>::type::iterator it = keys.find(key);
    if (it == keys.end())
        return false;
    // Offences older than the window no longer count, also for a peer that
    // has not offended again since.
    (*it)->m_offences->forgetOld(m_intervalNow());
    return (*it)->m_offences->total() >= BAN_COUNT;
}

bool ZVBanList::isBanned(ZVPeerConn* conn)
{
    return isBanned(conn->banName());
}

void ZVBanList::trimBanList()
{
    if (m_entries.size() <= MAX_ENTRIES)
        return;
    // The peers whose last offence lies furthest back go first.
    Entries::index<byLastBan>::type& byTime = m_entries.get<byLastBan>();
    // Cutting down to TRIMMED_ENTRIES rather than just below the limit spares the next new keys a
    // trim each.
    while (m_entries.size() > TRIMMED_ENTRIES)
        byTime.erase(byTime.begin());
}
