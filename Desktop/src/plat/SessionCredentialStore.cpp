/*
 * Holds secrets in a map keyed by service and account together, with one mutex around every
 * access, so calls may come from several threads.
 */
#include "SessionCredentialStore.h"

namespace plat {

bool SessionCredentialStore::get(const std::string& service, const std::string& account, std::string& password)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_items.find(std::make_pair(service, account));
    if (it == m_items.end())
        return false;
    password = it->second;
    return true;
}

CredentialStore::Status SessionCredentialStore::put(const std::string& service, const std::string& account,
                                                    const std::string& password)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items[std::make_pair(service, account)] = password;
    // stored() runs with the non-recursive mutex held, so an override must not call get, put,
    // remove or size: it would deadlock.
    return stored() ? Ok : Failed;
}

CredentialStore::Status SessionCredentialStore::remove(const std::string& service, const std::string& account)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Removing an unknown item changes nothing, so stored() is not called.
    if (!m_items.erase(std::make_pair(service, account)))
        return NotFound;
    return stored() ? Ok : Failed;
}

std::size_t SessionCredentialStore::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items.size();
}

} // namespace plat
