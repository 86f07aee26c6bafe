// The zelvo-peer harness as a packager: a package made with a password
// carries the password check a receiver tries passwords against, so the
// right password opens it and a wrong one is refused. (It used to carry no
// check, and every password was refused.)

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVMetaInfo.h"
#include "ZVPackageTestSupport.h"
#include "ZVStreamEncrypter.h"

namespace ZV_UNIT_ID {

namespace {

const char* const ZV_PACKAGE_TOOL = ZV_TOOLS_DIR "/zelvo-peer";

// Whether `password` deciphers the package's check to its plaintext (an
// empty password: the package's own key alone).
bool opens(const ZVMetaInfo& mi, const std::string& password)
{
    const auto it = mi.m_attributes.find(ZV_PASSWORDCHECK_ATTRIBUTE);
    if (it == mi.m_attributes.end() || !it->second || it->second->length != ZV_PASSWORDCHECK_SIZE)
        return false;
    if (password.empty()) {
        mi.m_encrypter->clearPassword();
    } else {
        const std::vector<char> hash = ZVStreamEncrypter_hashPassword(password.c_str());
        mi.m_encrypter->setPasswordHash(hash.data());
    }
    std::vector<char> check(it->second->data, it->second->data + it->second->length);
    return mi.m_encrypter->decrypt(check.data(), check.size(), ZV_PASSWORDCHECK_OFFSET) == ZV_OK &&
           std::memcmp(check.data(), ZV_PASSWORDCHECK_PLAINTEXT, ZV_PASSWORDCHECK_SIZE) == 0;
}

}  // namespace

TEST(ZVPeerToolPackageTest, PasswordPackageCarriesItsCheck)
{
    zvtest::ScratchDir dir;
    zvtest::writeFile(dir / "payload.bin", zvtest::pseudoRandom(300000, 7));
    struct Case {
        const char* password;
        bool hasCheck;
    } cases[] = {{"S\xc3\xa9same 1&<", true}, {"", false}};
    for (const Case& c : cases) {
        const boost::filesystem::path package = dir / (std::string(c.hasCheck ? "with" : "without") + ".zelvo");
        int status = -1;
        const std::string out =
            zvtest::run("ZV_PEER_PASSWORD='" + std::string(c.password) + "' " + ZV_PACKAGE_TOOL + " package " +
                            (dir / "payload.bin").string() + " " + package.string() + " 2>&1",
                        &status);
        ASSERT_EQ(0, status) << out;
        boost::shared_ptr<ZVMetaInfo> mi;
        ASSERT_EQ(ZV_OK, ZVMetaInfo::createFromFile(package.wstring(), &mi));
        ASSERT_TRUE(mi->m_encrypter) << "an encrypted package";
        EXPECT_EQ(c.hasCheck, mi->m_attributes.count(ZV_PASSWORDCHECK_ATTRIBUTE) != 0) << c.password;
        if (!c.hasCheck)
            continue;
        EXPECT_TRUE(opens(*mi, c.password)) << "the right password is refused";
        EXPECT_FALSE(opens(*mi, "S\xc3\xa9same 1&")) << "a wrong password opens it";
        EXPECT_FALSE(opens(*mi, "")) << "no password opens it";
    }
}

}  // namespace ZV_UNIT_ID
