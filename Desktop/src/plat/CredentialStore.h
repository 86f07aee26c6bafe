#pragma once

#include <string>

namespace plat {

// Generic passwords named by a service and an account, as UTF-8 texts.
class CredentialStore {
public:
    enum Status { Ok = 0, NotFound = -25300, Failed = -25291 };

    virtual ~CredentialStore() {}
    // False when nothing is stored under service and account.
    virtual bool get(const std::string& service, const std::string& account, std::string& password) = 0;
    // Replaces what was stored there; an empty password is a password.
    virtual Status put(const std::string& service, const std::string& account, const std::string& password) = 0;
    virtual Status remove(const std::string& service, const std::string& account) = 0;
    // True when what is put outlives the process.
    virtual bool persistent() const = 0;
};

} // namespace plat
