#pragma once

#include <map>
#include <mutex>

#include "CredentialStore.h"

namespace plat {

// Secrets for the life of the process only: the store of the headless tests,
// and what holds secrets when the system has no keyring.
class SessionCredentialStore : public CredentialStore {
public:
    bool get(const std::string& service, const std::string& account, std::string& password) override;
    Status put(const std::string& service, const std::string& account, const std::string& password) override;
    Status remove(const std::string& service, const std::string& account) override;
    bool persistent() const override { return false; }
    std::size_t size() const;

protected:
    // Called with the lock held after each change; false reports the change
    // as not kept (it stays in memory all the same).
    virtual bool stored() { return true; }

    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::string> m_items;
};

} // namespace plat
