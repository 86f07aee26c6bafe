#pragma once

#include <string>

#include <memory>

#include "CredentialStore.h"
#include "FileCredentialStore.h"
#include "SessionCredentialStore.h"

namespace plat {

// The credential store on the desktop's secret service (libsecret: GNOME
// keyring, KWallet's bridge ...). Without a session bus or a secret
// service, secrets are kept for the session only and persistent() is false,
// unless the user opted in to a private file (optInFile not empty).
class SecretCredentialStore : public CredentialStore {
public:
    explicit SecretCredentialStore(const std::string& optInFile = std::string());
    bool get(const std::string& service, const std::string& account, std::string& password) override;
    Status put(const std::string& service, const std::string& account, const std::string& password) override;
    Status remove(const std::string& service, const std::string& account) override;
    bool persistent() const override { return m_available || m_file; }

private:
    CredentialStore& fallback();

    bool m_available;
    SessionCredentialStore m_session;
    std::unique_ptr<FileCredentialStore> m_file;
};

} // namespace plat
