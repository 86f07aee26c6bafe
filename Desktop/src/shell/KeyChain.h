#pragma once

#include <string>

// Passwords of the system's credential store, by service and account.
// Without a keyring the store keeps them for the session only.
class KeyChain {
public:
    // False (none) when no such item exists. Any length reads back.
    static bool getPasswordFromKeychainForService(const std::string& service, const std::string& account,
                                                 std::string& password);
    // Replaces the item; the store's status code (0 when stored).
    static int putPasswordInKeychainForService(const std::string& service, const std::string& account,
                                               const std::string& password);
    static void removePasswordFromKeychainForService(const std::string& service, const std::string& account);
    // Whether an item of that account and service exists.
    static bool getKCItemRefWithAccount(const std::string& account, const std::string& service);
};
