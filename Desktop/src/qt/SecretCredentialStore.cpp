#include "SecretCredentialStore.h"

#include <libsecret/secret.h>

#include <cstdio>

namespace plat {

namespace {

const SecretSchema* schema()
{
    static const SecretSchema s = {
        "org.zelvo.Password",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

void logError(const char* what, GError* error)
{
    // The message names the bus or the service, never the secret.
    std::fprintf(stderr, "credential store: %s failed: %s\n", what, error ? error->message : "?");
    if (error)
        g_error_free(error);
}

} // namespace

SecretCredentialStore::SecretCredentialStore(const std::string& optInFile) : m_available(false)
{
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service) {
        m_available = true;
        g_object_unref(service);
        return;
    }
    if (!optInFile.empty()) {
        logError("connecting to the secret service (secrets are kept in the file chosen for them)", error);
        m_file.reset(new FileCredentialStore(optInFile));
    } else {
        logError("connecting to the secret service (secrets are kept for this session only)", error);
    }
}

CredentialStore& SecretCredentialStore::fallback()
{
    if (m_file)
        return *m_file;
    return m_session;
}

bool SecretCredentialStore::get(const std::string& service, const std::string& account, std::string& password)
{
    if (!m_available)
        return fallback().get(service, account, password);
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                               account.c_str(), nullptr);
    if (error) {
        logError("reading", error);
        return m_session.get(service, account, password);
    }
    if (!found)
        return false;
    password = found;
    secret_password_free(found);
    return true;
}

CredentialStore::Status SecretCredentialStore::put(const std::string& service, const std::string& account,
                                                   const std::string& password)
{
    if (!m_available)
        return fallback().put(service, account, password);
    const std::string label = "Zelvo: " + service + " " + account;
    GError* error = nullptr;
    // Storing under the same attributes replaces the item.
    if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
                                    &error, "service", service.c_str(), "account", account.c_str(), nullptr)) {
        logError("storing", error);
        // Kept for the session rather than lost.
        m_session.put(service, account, password);
        return Failed;
    }
    m_session.remove(service, account);
    return Ok;
}

CredentialStore::Status SecretCredentialStore::remove(const std::string& service, const std::string& account)
{
    if (!m_available)
        return fallback().remove(service, account);
    const Status session = m_session.remove(service, account);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                        "account", account.c_str(), nullptr);
    if (error) {
        logError("removing", error);
        return Failed;
    }
    return removed || session == Ok ? Ok : NotFound;
}

} // namespace plat
