#pragma once

#include <string>

#include "CredentialStore.h"
#include "SessionCredentialStore.h"

namespace plat {

// The credential store on the desktop's secret service (libsecret: GNOME
// keyring, KWallet's bridge ...). Without a session bus or a secret
// service, secrets are kept for the session only and persistent() is false.
class SecretCredentialStore : public CredentialStore {
public:
    SecretCredentialStore();
    bool get(const std::string& service, const std::string& account, std::string& password) override;
    Status put(const std::string& service, const std::string& account, const std::string& password) override;
    Status remove(const std::string& service, const std::string& account) override;
    bool persistent() const override { return m_available; }

private:
    bool m_available;
    SessionCredentialStore m_session;
};

} // namespace plat
