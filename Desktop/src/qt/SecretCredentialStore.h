#pragma once

#include <functional>
#include <memory>
#include <string>

#include "CredentialStore.h"
#include "FileCredentialStore.h"
#include "SessionCredentialStore.h"

typedef struct _SecretService SecretService;

namespace plat {

// The credential store on the desktop's secret service (libsecret: GNOME
// keyring, KWallet's bridge ...). Without a session bus or a secret
// service, secrets are kept for the session only and persistent() is false,
// unless the user opted in to a private file (optInFile not empty).
//
// The store never makes the keyring ask the user anything (unlocking a
// locked keyring, choosing the password of a new one): such a question
// would hold the caller, the main thread, until answered. An item of a
// locked keyring reads as none, and a secret meant for a keyring that is
// locked or not yet made is kept for the session; the notice handler hears
// of it once per store.
class SecretCredentialStore : public CredentialStore {
public:
    explicit SecretCredentialStore(const std::string& optInFile = std::string());
    ~SecretCredentialStore() override;
    SecretCredentialStore(const SecretCredentialStore&) = delete;
    SecretCredentialStore& operator=(const SecretCredentialStore&) = delete;
    // Called (at most once) with a text for the user when a secret could not
    // be read from or kept in the keyring.
    void setNoticeHandler(std::function<void(const std::string&)> handler) { m_notice = std::move(handler); }
    bool get(const std::string& service, const std::string& account, std::string& password) override;
    Status put(const std::string& service, const std::string& account, const std::string& password) override;
    Status remove(const std::string& service, const std::string& account) override;
    bool persistent() const override { return m_available || m_file; }

private:
    CredentialStore& fallback();
    void notice(const std::string& text);

    bool m_available;
    SecretService* m_service;
    std::function<void(const std::string&)> m_notice;
    bool m_noticed;
    SessionCredentialStore m_session;
    std::unique_ptr<FileCredentialStore> m_file;
};

} // namespace plat
