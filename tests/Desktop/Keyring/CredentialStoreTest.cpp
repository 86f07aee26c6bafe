#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <libsecret/secret.h>

#include "SecretCredentialStore.h"

namespace ZV_UNIT_ID {

// Run by CTest twice: on a session bus with an unlocked GNOME keyring
// (run-with-keyring.sh), and with a bus address that leads nowhere
// (ZV_EXPECT_NO_BUS), where secrets live for the session only.
bool expectNoBus()
{
    return std::getenv("ZV_EXPECT_NO_BUS") != nullptr;
}

TEST(CredentialStoreTest, StoreReadBackReplaceAndRemove)
{
    plat::SecretCredentialStore store;
    ASSERT_EQ(!expectNoBus(), store.persistent());
    const std::string service = "kZelvoClient", account = "alice@example.test";
    std::string pw;
    store.remove(service, account);
    EXPECT_FALSE(store.get(service, account, pw));

    EXPECT_EQ(plat::CredentialStore::Ok, store.put(service, account, "first"));
    EXPECT_EQ(plat::CredentialStore::Ok, store.put(service, account, "second"));
    ASSERT_TRUE(store.get(service, account, pw));
    EXPECT_EQ("second", pw);

    // Another service or account is another item.
    EXPECT_FALSE(store.get("kProxyPwd", account, pw));
    EXPECT_FALSE(store.get(service, "bob", pw));

    // A long password (past the 127 bytes an older reader stopped at), text
    // beyond ASCII, and the empty password all read back as stored.
    const std::string long_(300, 'x');
    const std::string cases[] = {long_ + "\xc3\xa9nd", "p\xc3\xa4ss w\xc3\xb6rd", ""};
    for (const std::string& c : cases) {
        ASSERT_EQ(plat::CredentialStore::Ok, store.put(service, account, c));
        pw = "not read";
        ASSERT_TRUE(store.get(service, account, pw));
        EXPECT_EQ(c, pw);
    }

    EXPECT_EQ(plat::CredentialStore::Ok, store.remove(service, account));
    EXPECT_FALSE(store.get(service, account, pw));
}

TEST(CredentialStoreTest, ASecondStoreSeesTheKeyringOrNothing)
{
    std::string pw;
    {
        plat::SecretCredentialStore first;
        ASSERT_EQ(plat::CredentialStore::Ok, first.put("kProxyPwd", "proxyuser", "proxy secret"));
    }
    plat::SecretCredentialStore second;   // as the next launch would
    if (expectNoBus()) {
        EXPECT_FALSE(second.persistent());
        EXPECT_FALSE(second.get("kProxyPwd", "proxyuser", pw));
    } else {
        ASSERT_TRUE(second.get("kProxyPwd", "proxyuser", pw));
        EXPECT_EQ("proxy secret", pw);
        second.remove("kProxyPwd", "proxyuser");
    }
}

TEST(CredentialStoreTest, WithoutAKeyringAnOptedInFileKeepsTheSecrets)
{
    char dir[] = "/tmp/zvsecretsXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string file = std::string(dir) + "/credentials";
    std::string pw;
    {
        plat::SecretCredentialStore store(file);
        EXPECT_TRUE(store.persistent());
        ASSERT_EQ(plat::CredentialStore::Ok, store.put("kZelvoClient", "ann", "secret"));
    }
    plat::SecretCredentialStore again(file);
    const bool found = again.get("kZelvoClient", "ann", pw);
    if (expectNoBus()) {
        // The file holds it, readable by this user alone.
        ASSERT_TRUE(found);
        EXPECT_EQ("secret", pw);
        struct stat st;
        ASSERT_EQ(0, stat(file.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
    } else {
        // With a keyring the file is never used.
        ASSERT_TRUE(found);
        EXPECT_NE(0, access(file.c_str(), F_OK));
        again.remove("kZelvoClient", "ann");
    }
    std::remove(file.c_str());
    rmdir(dir);
}

// Run on its own (DesktopKeyringLockedTests), since it leaves the run's
// keyring locked: nothing can unlock it without asking. A locked keyring
// asks nothing of the user through the store: its item reads as none, a
// new secret is kept for the session, and the user is told once.
TEST(LockedKeyring, ReadsAsNoneKeepsForTheSessionAndSaysSoOnce)
{
    ASSERT_FALSE(expectNoBus());
    {
        plat::SecretCredentialStore before;
        ASSERT_EQ(plat::CredentialStore::Ok, before.put("kZelvoClient", "carol", "kept before the lock"));
    }
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(nullptr, service) << (error ? error->message : "?");
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(nullptr, collection) << (error ? error->message : "?");
    GList* objects = g_list_append(nullptr, collection);
    const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    ASSERT_EQ(1, locked) << (error ? error->message : "?");
    ASSERT_TRUE(secret_collection_get_locked(collection));
    g_object_unref(collection);
    g_object_unref(service);

    plat::SecretCredentialStore store;
    std::vector<std::string> notices;
    store.setNoticeHandler([&notices](const std::string& text) { notices.push_back(text); });
    std::string pw = "untouched";
    EXPECT_FALSE(store.get("kZelvoClient", "carol", pw));
    EXPECT_EQ("untouched", pw);
    ASSERT_EQ(1u, notices.size());
    EXPECT_NE(std::string::npos, notices[0].find("keyring is locked")) << notices[0];

    // A password typed now lives for the session instead of being lost.
    EXPECT_EQ(plat::CredentialStore::Failed, store.put("kProxyPwd", "proxyuser", "typed now"));
    ASSERT_TRUE(store.get("kProxyPwd", "proxyuser", pw));
    EXPECT_EQ("typed now", pw);
    // The locked item is neither read nor removed; the user heard it once.
    EXPECT_FALSE(store.get("kZelvoClient", "carol", pw));
    EXPECT_EQ(plat::CredentialStore::Failed, store.remove("kZelvoClient", "carol"));
    EXPECT_EQ(1u, notices.size());
}

} // namespace ZV_UNIT_ID
