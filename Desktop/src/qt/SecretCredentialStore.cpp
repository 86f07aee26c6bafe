/*
 * Keeps passwords in the desktop's secret service through libsecret's blocking calls. The
 * constructor connects once, and the result decides for the store's whole life: without a service,
 * get, put and remove go to fallback(), which is the chosen file or the session store. With one,
 * the keyring is tried and m_session holds what it could not take, so put() and remove() have to
 * keep the two in step. GLib references and errors are released by hand.
 */
#include "SecretCredentialStore.h"

#include <libsecret/secret.h>

#include <cstdio>

namespace plat {

namespace {

const SecretSchema* schema()
{
    // Items are found by this name and these attributes, so changing either hides the passwords
    // already stored. The entry with the null name ends the list.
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

// Takes over the error and frees it, so a caller that goes on must set its pointer to null before
// passing it to libsecret again.
void logError(const char* what, GError* error)
{
    // The message names the bus or the service, never the secret.
    std::fprintf(stderr, "credential store: %s failed: %s\n", what, error ? error->message : "?");
    if (error)
        g_error_free(error);
}

GHashTable* attributes(const std::string& service, const std::string& account)
{
    return secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
}

// The items of service and account, with their secrets where their keyring
// is unlocked; nothing is unlocked (that would ask the user).
GList* findItems(SecretService* secrets, const std::string& service, const std::string& account, GError** error)
{
    GHashTable* attrs = attributes(service, account);
    // SECRET_SEARCH_ALL asks for every match, not just the first; the caller frees the list with
    // freeItems().
    GList* items = secret_service_search_sync(secrets, schema(), attrs,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                                             SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, error);
    g_hash_table_unref(attrs);
    return items;
}

void freeItems(GList* items)
{
    g_list_free_full(items, g_object_unref);
}

const char* const kLockedText =
    "Your keyring is locked, so Zelvo did not read your saved passwords from it and keeps the ones you enter "
    "for this session only. Choose \"Sign In...\" to sign in again, or unlock the keyring and restart Zelvo.";
const char* const kNoKeyringText =
    "Your desktop has no unlocked keyring to keep passwords in, so Zelvo keeps the ones you enter for this "
    "session only.";

} // namespace

SecretCredentialStore::SecretCredentialStore(const std::string& optInFile)
    : m_available(false), m_service(nullptr), m_noticed(false)
{
    GError* error = nullptr;
    // The reference is held until the destructor. A service that starts later is not picked up.
    m_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (m_service) {
        m_available = true;
        return;
    }
    if (!optInFile.empty()) {
        logError("connecting to the secret service (secrets are kept in the file chosen for them)", error);
        m_file.reset(new FileCredentialStore(optInFile));
    } else {
        logError("connecting to the secret service (secrets are kept for this session only)", error);
    }
}

SecretCredentialStore::~SecretCredentialStore()
{
    if (m_service)
        g_object_unref(m_service);
}

CredentialStore& SecretCredentialStore::fallback()
{
    if (m_file)
        return *m_file;
    return m_session;
}

void SecretCredentialStore::notice(const std::string& text)
{
    std::fprintf(stderr, "credential store: %s\n", text.c_str());
    if (m_noticed)
        return;
    // Set even with no handler installed, so a handler has to be in place before the first get()
    // or put() to be sure of hearing the text.
    m_noticed = true;
    if (m_notice)
        m_notice(text);
}

// Looks in the keyring first and the session second, and gives the locked notice only when both
// had nothing. A failed search goes straight to the session copy.
bool SecretCredentialStore::get(const std::string& service, const std::string& account, std::string& password)
{
    if (!m_available)
        return fallback().get(service, account, password);
    GError* error = nullptr;
    GList* items = findItems(m_service, service, account, &error);
    if (error) {
        logError("reading", error);
        return m_session.get(service, account, password);
    }
    bool found = false;
    bool locked = false;
    for (GList* i = items; i != nullptr && !found; i = i->next) {
        SecretItem* item = static_cast<SecretItem*>(i->data);
        // The search goes on past a locked item, since another match may be in an open keyring.
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (value == nullptr)
            continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // The bytes belong to value, so they are copied before it is released; the length keeps
        // any zero byte inside the password.
        password.assign(bytes, length);
        secret_value_unref(value);
        found = true;
    }
    freeItems(items);
    if (found)
        return true;
    // What was kept for the session, because the keyring could not take it.
    if (m_session.get(service, account, password))
        return true;
    if (locked)
        notice(kLockedText);
    return false;
}

CredentialStore::Status SecretCredentialStore::put(const std::string& service, const std::string& account,
                                                   const std::string& password)
{
    if (!m_available)
        return fallback().put(service, account, password);
    // Only a keyring that exists and is open takes it: making one, or
    // unlocking it, would ask the user and hold the caller.
    GError* error = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(m_service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error) {
        logError("finding the default keyring", error);
        error = nullptr;
    }
    // A null collection without an error means there is no default keyring; it counts as not open,
    // like a locked one.
    const bool open = collection != nullptr && !secret_collection_get_locked(collection);
    if (collection)
        g_object_unref(collection);
    if (!open) {
        m_session.put(service, account, password);
        notice(kNoKeyringText);
        // Failed tells the caller that the keyring did not take it, though get() can still look to
        // the session copy.
        return Failed;
    }
    const std::string label = "Zelvo: " + service + " " + account;
    GHashTable* attrs = attributes(service, account);
    SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
    // Storing under the same attributes replaces the item.
    const gboolean stored = secret_service_store_sync(m_service, schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    if (!stored) {
        logError("storing", error);
        // Kept for the session rather than lost.
        m_session.put(service, account, password);
        return Failed;
    }
    // An older session copy would otherwise be returned by get() once the keyring was locked.
    m_session.remove(service, account);
    return Ok;
}

CredentialStore::Status SecretCredentialStore::remove(const std::string& service, const std::string& account)
{
    if (!m_available)
        return fallback().remove(service, account);
    // The session copy goes first, so it is dropped even when the keyring search fails below.
    const Status session = m_session.remove(service, account);
    GError* error = nullptr;
    GList* items = findItems(m_service, service, account, &error);
    if (error) {
        logError("removing", error);
        return Failed;
    }
    bool removed = false;
    bool failed = false;
    for (GList* i = items; i != nullptr; i = i->next) {
        SecretItem* item = static_cast<SecretItem*>(i->data);
        // A locked item stays: deleting it would ask for the keyring's
        // password.
        if (secret_item_get_locked(item)) {
            failed = true;
            continue;
        }
        if (secret_item_delete_sync(item, nullptr, &error)) {
            removed = true;
        } else {
            logError("removing", error);
            error = nullptr;
            failed = true;
        }
    }
    freeItems(items);
    // An item left behind outweighs those deleted: of two matches with one locked, the other is
    // deleted and the result is Failed. With no match in the keyring, removing a session copy
    // gives Ok, otherwise NotFound.
    if (failed)
        return Failed;
    return removed || session == Ok ? Ok : NotFound;
}

} // namespace plat
