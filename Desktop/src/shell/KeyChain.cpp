/*
 * Passes password reads, writes and removals to the credential store of plat::services(), fetched
 * anew on each call. Without a store, a read finds nothing, a write returns Failed and a removal
 * does nothing.
 */
#include "KeyChain.h"

#include "CredentialStore.h"
#include "Services.h"

bool KeyChain::getPasswordFromKeychainForService(const std::string& service, const std::string& account,
                                                 std::string& password)
{
    plat::CredentialStore* store = plat::services().credentials;
    return store && store->get(service, account, password);
}

int KeyChain::putPasswordInKeychainForService(const std::string& service, const std::string& account,
                                              const std::string& password)
{
    plat::CredentialStore* store = plat::services().credentials;
    if (!store)
        return plat::CredentialStore::Failed;
    return store->put(service, account, password);
}

void KeyChain::removePasswordFromKeychainForService(const std::string& service, const std::string& account)
{
    if (plat::CredentialStore* store = plat::services().credentials)
        store->remove(service, account);
}

// Takes the account first, unlike the other methods, and swaps the two for the lookup. The
// password is read and dropped.
bool KeyChain::getKCItemRefWithAccount(const std::string& account, const std::string& service)
{
    std::string ignored;
    return getPasswordFromKeychainForService(service, account, ignored);
}
