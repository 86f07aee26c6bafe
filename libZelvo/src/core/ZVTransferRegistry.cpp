/*
 * Keeps the list of transfers and finds them by number, by hash or by pointer. A number can be
 * reserved first and filled by add later; removal also has two steps, beginRemoval and then
 * forget. The mutex guards the changes and most lookups, but setStarted, beginRemoval, forget and
 * contains search without it, so they belong on the thread that adds and removes transfers.
 */
#include "ZVTransferRegistry.h"

#include <algorithm>

// Numbers start at 1 because add and idOf return 0 for failure.
ZVTransferRegistry::ZVTransferRegistry() : m_size(0), m_nextId(1) {}

unsigned int ZVTransferRegistry::reserveId()
{
    boost::mutex::scoped_lock lock(m_mutex);
    const unsigned int id = m_nextId++;
    m_reserved.insert(id);
    return id;
}

void ZVTransferRegistry::release(unsigned int reserved)
{
    boost::mutex::scoped_lock lock(m_mutex);
    m_reserved.erase(reserved);
    m_hiddenReserved.erase(reserved);
}

bool ZVTransferRegistry::hide(unsigned int id)
{
    boost::mutex::scoped_lock lock(m_mutex);
    auto it = m_byId.find(id);
    if (it != m_byId.end()) {
        if (it->second.hidden)
            return false;
        it->second.hidden = true;
        return true;
    }
    // True only the first time. The mark on a reserved number is kept apart until add moves it
    // into the entry.
    return m_reserved.count(id) != 0 && m_hiddenReserved.insert(id).second;
}

unsigned int ZVTransferRegistry::add(ZVTorrent* torrent, const ZVTorrentHash& hash, unsigned int reserved)
{
    boost::mutex::scoped_lock lock(m_mutex);
    // Tested before the reservation is used up, so a duplicate leaves the reserved number for the
    // caller to release.
    if (m_byHash.count(hash) != 0 || m_ids.count(torrent) != 0)
        return 0;
    if (reserved != 0 && m_reserved.erase(reserved) == 0)
        return 0;
    const unsigned int id = reserved != 0 ? reserved : m_nextId++;
    Entry& e = m_byId[id];
    e.torrent = torrent;
    e.hash = hash;
    e.started = false;
    e.leaving = false;
    e.hidden = m_hiddenReserved.erase(id) != 0;
    m_ids[torrent] = id;
    // Points into m_byId, so the entry must neither move nor go away before beginRemoval has
    // erased this pointer.
    m_byHash[hash] = &e;
    m_transfers.push_back(torrent);
    m_size = m_transfers.size();
    return id;
}

bool ZVTransferRegistry::setStarted(ZVTorrent* torrent, bool started)
{
    auto id = m_ids.find(torrent);
    if (id == m_ids.end())
        return false;
    Entry& e = m_byId.find(id->second)->second;
    if (e.leaving || e.started == started)
        return false;
    boost::mutex::scoped_lock lock(m_mutex);
    e.started = started;
    return true;
}

// Takes the transfer out of the hash lookups and the list, while its number and pointer still
// resolve until forget. The same hash can therefore be added again, under a new number, before the
// old transfer is gone.
bool ZVTransferRegistry::beginRemoval(ZVTorrent* torrent)
{
    auto id = m_ids.find(torrent);
    if (id == m_ids.end())
        return false;
    Entry& e = m_byId.find(id->second)->second;
    if (e.leaving)
        return false;
    boost::mutex::scoped_lock lock(m_mutex);
    e.leaving = true;
    e.started = false;
    m_byHash.erase(e.hash);
    m_transfers.erase(std::find(m_transfers.begin(), m_transfers.end(), torrent));
    m_size = m_transfers.size();
    return true;
}

void ZVTransferRegistry::forget(ZVTorrent* torrent)
{
    auto id = m_ids.find(torrent);
    if (id == m_ids.end())
        return;
    const unsigned int number = id->second;
    // Done before locking, since beginRemoval takes the same non-recursive mutex. Without this
    // step m_byHash would keep a pointer to the entry erased below.
    if (!m_byId.find(number)->second.leaving)
        beginRemoval(torrent);
    boost::mutex::scoped_lock lock(m_mutex);
    m_ids.erase(torrent);
    m_byId.erase(number);
}

ZVTorrent* ZVTransferRegistry::findById(unsigned int id, bool* pending, bool seeHidden) const
{
    boost::mutex::scoped_lock lock(m_mutex);
    auto it = m_byId.find(id);
    if (it != m_byId.end() && it->second.hidden && !seeHidden)
        it = m_byId.end();
    // Pending means reserved but not yet added. A hidden number looks unknown, neither found nor
    // pending, unless seeHidden is set.
    if (pending != nullptr)
        *pending = it == m_byId.end() && m_reserved.count(id) != 0 && (seeHidden || m_hiddenReserved.count(id) == 0);
    return it != m_byId.end() ? it->second.torrent : nullptr;
}

bool ZVTransferRegistry::hashHidden(const ZVTorrentHash& hash) const
{
    boost::mutex::scoped_lock lock(m_mutex);
    auto it = m_byHash.find(hash);
    return it != m_byHash.end() && it->second->hidden;
}

unsigned int ZVTransferRegistry::idOf(const ZVTorrent* torrent) const
{
    boost::mutex::scoped_lock lock(m_mutex);
    auto it = m_ids.find(torrent);
    return it != m_ids.end() ? it->second : 0;
}

ZVTorrent* ZVTransferRegistry::findByHash(const ZVTorrentHash& hash) const
{
    boost::mutex::scoped_lock lock(m_mutex);
    auto it = m_byHash.find(hash);
    return it != m_byHash.end() ? it->second->torrent : nullptr;
}

ZVTorrent* ZVTransferRegistry::findStarted(const ZVTorrentHash& hash) const
{
    boost::mutex::scoped_lock lock(m_mutex);
    auto it = m_byHash.find(hash);
    return it != m_byHash.end() && it->second->started ? it->second->torrent : nullptr;
}

// False from beginRemoval on, although idOf still returns the number until forget.
bool ZVTransferRegistry::contains(const ZVTorrent* torrent) const
{
    auto id = m_ids.find(torrent);
    return id != m_ids.end() && !m_byId.find(id->second)->second.leaving;
}
