/*
 * Keeps service entries in a map keyed by lower-cased name, with the key made before the lock is
 * taken. Unknown names answer false or an empty string. Each call locks for itself, so an entry
 * can change between hasAddress and addressOf; testing addressOf for empty does both in one step,
 * as empty addresses are not stored.
 */
#include "ZVServiceAddresses.h"

#include <boost/algorithm/string/case_conv.hpp>

#include "ZVLog.h"

ZVServiceAddresses::ZVServiceAddresses() {}

ZVServiceAddresses::~ZVServiceAddresses() {}

void ZVServiceAddresses::setAddressOf(const std::string& name, const std::string& address,
                                      const std::string& version)
{
    const std::string key = boost::algorithm::to_lower_copy(name);
    boost::mutex::scoped_lock lock(m_mutex);
    // Erasing first serves both cases: an empty address ends here, any other gets a new entry.
    m_entries.erase(key);
    if (address.empty())
        return;
    ZVLOG_DEBUG("Added service %s at %s, version %s", name.c_str(), address.c_str(), version.c_str());
    m_entries[key].reset(new ZVServiceAddressInfo(name, address, version));
}

bool ZVServiceAddresses::hasAddress(const std::string& name) const
{
    const std::string key = boost::algorithm::to_lower_copy(name);
    boost::mutex::scoped_lock lock(m_mutex);
    return m_entries.count(key) != 0;
}

std::string ZVServiceAddresses::addressOf(const std::string& name) const
{
    const std::string key = boost::algorithm::to_lower_copy(name);
    boost::mutex::scoped_lock lock(m_mutex);
    // find is used because operator[] would insert a null entry for an unknown name.
    const auto it = m_entries.find(key);
    return it == m_entries.end() ? std::string() : it->second->m_address;
}

std::string ZVServiceAddresses::versionOf(const std::string& name) const
{
    const std::string key = boost::algorithm::to_lower_copy(name);
    boost::mutex::scoped_lock lock(m_mutex);
    const auto it = m_entries.find(key);
    return it == m_entries.end() ? std::string() : it->second->m_version;
}
