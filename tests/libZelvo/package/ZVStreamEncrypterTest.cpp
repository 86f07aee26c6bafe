/*
 * Checks a stream cipher that XORs data with an AES-256 keystream addressed by byte offset. Where
 * possible the expected bytes come from outside the class: the openssl command gives the raw
 * keystream, and a Python script gives the key and start value derived from files. The other tests
 * hold the cipher to its own rules on split input, passwords, oversized requests and password
 * changes during a transform. The keystream and split tests run through onBothPaths, which
 * switches the static g_hardwareAes flag and puts it back.
 */
#include "ZVStreamEncrypter.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "ZVPackageTestSupport.h"
#include "ZVResult.h"

namespace ZV_UNIT_ID {

namespace {

const std::string KEY = zvtest::pseudoRandom(32, 1);
const std::string START = zvtest::pseudoRandom(16, 2);

// Takes the data by value, so the caller's string survives the in-place encrypt. An empty string
// works too, as &data[0] is then the terminator and the length is 0.
std::string transform(ZVStreamEncrypter& c, std::string data, unsigned long long offset)
{
    c.encrypt(&data[0], data.size(), offset);
    return data;
}

// The keystream for blocks first..first+count-1 as openssl computes it from
// counter blocks built here: start with bytes 0..7 XORed with the block number,
// least significant byte first.
std::string opensslKeystream(unsigned long long first, unsigned int count, const std::string& key)
{
    std::string counters;
    for (unsigned int j = 0; j < count; ++j) {
        std::string block = START;
        const unsigned long long i = first + j;
        // Block number 0x0123 changes byte 0 by 0x23 and byte 1 by 0x01; bytes 8..15 of the start
        // value stay as they are.
        for (int b = 0; b < 8; ++b)
            block[b] = static_cast<char>(block[b] ^ static_cast<char>((i >> (8 * b)) & 0xFF));
        counters += block;
    }
    zvtest::ScratchDir dir;
    zvtest::writeFile(dir / "ctr", counters);
    int status = 0;
    // ECB encrypts the counter blocks one by one, which is exactly a counter-mode keystream.
    // Padding is off because openssl would otherwise append another block and the callers'
    // comparisons would fail.
    zvtest::run("openssl enc -aes-256-ecb -nopad -K " + zvtest::toHex(key) + " -in " + (dir / "ctr").string() +
                    " -out " + (dir / "ks").string(),
                &status);
    EXPECT_EQ(0, status);
    return zvtest::readFile(dir / "ks");
}

// Runs a check on both transform paths: the processor's AES instructions
// (where present) and OpenSSL's block function.
template <typename F>
void onBothPaths(F check)
{
    // If the flag is already false, the first pass is the OpenSSL one and the loop stops instead
    // of repeating it. A failed ASSERT in the check only leaves the lambda, so the flag is still
    // restored.
    const bool saved = ZVStreamEncrypter::g_hardwareAes;
    for (bool hw : {saved, false}) {
        SCOPED_TRACE(hw ? "hardware AES" : "OpenSSL AES");
        ZVStreamEncrypter::g_hardwareAes = hw;
        check();
        if (!saved)
            break;
    }
    ZVStreamEncrypter::g_hardwareAes = saved;
}

}  // namespace

TEST(ZVStreamEncrypterTest, KeystreamEqualsOpensslCounterBlocks)
{
    onBothPaths([] {
        ZVStreamEncrypter c(KEY.data(), START.data());
        // Near the start, across a 16 KiB run boundary, and far out where the
        // block number uses its high bytes.
        const unsigned long long firsts[] = {0, 1020, (1ULL << 40) + 3, (1ULL << 59) + 0x0123456789ULL};
        // Block 1020 starts at byte 16320 and nine blocks end at 16464, so the run boundary at
        // 16384 falls inside.
        for (unsigned long long first : firsts) {
            SCOPED_TRACE(first);
            const unsigned int count = 9;
            const std::string expected = opensslKeystream(first, count, KEY);
            ASSERT_EQ(16u * count, expected.size());
            // Encrypting zeros exposes the keystream itself. The largest first block times 16 is
            // just above 2^63 and still fits the offset; from block 2^60 on it would wrap.
            EXPECT_EQ(expected, transform(c, std::string(16 * count, '\0'), first * 16));

            std::string direct(16 * count, '\0');
            ZVStreamEncrypter::Key key;
            std::copy(KEY.begin(), KEY.end(), key.begin());
            c.streamBlock(first, count, &direct[0], key);
            EXPECT_EQ(expected, direct);
        }
        // Block 0 of the counter is the start value itself.
        const std::string b0 = opensslKeystream(0, 1, KEY);
        EXPECT_EQ(b0, transform(c, std::string(16, '\0'), 0));
    });
}

TEST(ZVStreamEncrypterTest, AnySplitEqualsTheWhole)
{
    onBothPaths([] {
        ZVStreamEncrypter c(KEY.data(), START.data());
        // Longer than two runs, so pieces cross run and block boundaries.
        const std::string plain = zvtest::pseudoRandom(2 * 16384 + 100, 3);
        // 1000003 is 16 * 62500 + 3, so the whole begins three bytes into a block, and a cut of 16
        // leaves the second piece at the same uneven position.
        const unsigned long long base = 1000003;   // not a multiple of 16
        const std::string whole = transform(c, plain, base);
        EXPECT_NE(plain, whole);
        const size_t cuts[] = {0, 1, 5, 15, 16, 17, 31, 16383, 16384, 16385, 16400, 32768, plain.size() - 1, plain.size()};
        for (size_t cut : cuts) {
            SCOPED_TRACE(cut);
            const std::string a = transform(c, plain.substr(0, cut), base);
            const std::string b = transform(c, plain.substr(cut), base + cut);
            EXPECT_EQ(whole, a + b);
        }
        // Every split point of a short range, with out-of-place output.
        const std::string shortPlain = plain.substr(0, 64);
        const std::string shortWhole = transform(c, shortPlain, 5);
        // The upper bound is inclusive, so cuts 0 and 64 pair an empty piece with the full range.
        // From offset 5, cut 11 is the first to land on a block boundary.
        for (size_t cut = 0; cut <= shortPlain.size(); ++cut) {
            std::string in = shortPlain;
            std::string out(in.size(), '\0');
            c.encrypt(&in[0], cut, 5, &out[0]);
            c.encrypt(&in[cut], in.size() - cut, 5 + cut, &out[cut]);
            EXPECT_EQ(shortWhole, out) << cut;
            EXPECT_EQ(shortPlain, in) << cut;
        }
        // Zero length changes nothing; twice restores.
        std::string untouched = "abc";
        c.encrypt(&untouched[0], 0, 7);
        EXPECT_EQ("abc", untouched);
        EXPECT_EQ(plain, transform(c, whole, base));
    });
}

TEST(ZVStreamEncrypterTest, PasswordMixesIntoTheKey)
{
    ZVStreamEncrypter c(KEY.data(), START.data());
    const std::string plain = zvtest::pseudoRandom(100, 4);
    std::string noPwd = plain;
    c.encryptNoPwd(&noPwd[0], noPwd.size(), 33);
    EXPECT_EQ(noPwd, transform(c, plain, 33));

    const std::vector<char> hash = ZVStreamEncrypter_hashPassword("secret");
    ASSERT_EQ(64u, hash.size());
    c.setPasswordHash(hash.data());
    const std::string withPwd = transform(c, plain, 33);
    EXPECT_NE(noPwd, withPwd);
    std::string mixedKey = KEY;
    // Only the first 32 of the 64 hash bytes enter the key, one per key byte. An encrypter built
    // on the XORed key, with no password, must therefore give the same output.
    for (int i = 0; i < 32; ++i)
        mixedKey[i] = static_cast<char>(mixedKey[i] ^ hash[i]);
    ZVStreamEncrypter mixed(mixedKey.data(), START.data());
    EXPECT_EQ(withPwd, transform(mixed, plain, 33));
    std::string stillPlainKey = plain;
    c.encryptNoPwd(&stillPlainKey[0], stillPlainKey.size(), 33);
    EXPECT_EQ(noPwd, stillPlainKey);

    // A copy carries key, start and password hash.
    ZVStreamEncrypter copy(c);
    EXPECT_EQ(withPwd, transform(copy, plain, 33));
    EXPECT_EQ(c.getStart(), copy.getStart());
    c.clearPassword();
    EXPECT_EQ(noPwd, transform(c, plain, 33));
    c.setPasswordHash(nullptr);
    EXPECT_EQ(noPwd, transform(c, plain, 33));

    // Null and the empty string are different inputs: null gives no hash at all, "" a full 64-byte
    // one.
    EXPECT_TRUE(ZVStreamEncrypter_hashPassword(nullptr).empty());
    EXPECT_EQ(64u, ZVStreamEncrypter_hashPassword("").size());
    EXPECT_NE(ZVStreamEncrypter_hashPassword(""), ZVStreamEncrypter_hashPassword("secret"));
}

TEST(ZVStreamEncrypterTest, TooManyBlocksWritesNothing)
{
    ZVStreamEncrypter c(KEY.data(), START.data());
    ZVStreamEncrypter::Key key;
    key.fill(0);
    // The buffer holds a single block, less than the refused count asks for, so the count has to
    // be rejected before anything is written.
    char out[16] = {'x'};
    // The refusal reaches the caller, not only the log.
    EXPECT_EQ(ZV_FAILURE, c.streamBlock(0, ZVStreamEncrypter::MAX_BLOCKS + 1, out, key));
    EXPECT_EQ('x', out[0]);
    EXPECT_EQ(ZV_OK, c.streamBlock(0, 1, out, key));
}

TEST(ZVStreamEncrypterTest, ForFilesMatchesHashlib)
{
    zvtest::ScratchDir dir;
    zvtest::writeFile(dir / "a", zvtest::pseudoRandom(20480, 5));
    zvtest::writeFile(dir / "b", zvtest::pseudoRandom(20481, 6));
    zvtest::writeFile(dir / "c", zvtest::pseudoRandom(1000000, 7));
    zvtest::writeFile(dir / "e", "");
    // Files up to 20480 bytes are hashed whole, longer ones by five samples of 4096 bytes. For
    // 20481 bytes the step is 16385 // 4 = 4096, so the samples cover bytes 0..20479 and the last
    // byte is left out. One SHA-512 runs over all files in list order; its first 32 bytes are the
    // key and the next 16 the start value.
    const std::string script = R"PY(
import hashlib, os, sys
h = hashlib.sha512()
for p in sys.argv[1:]:
    data = open(p, "rb").read()
    if len(data) <= 20480:
        h.update(data)
    else:
        step = (len(data) - 4096) // 4
        h.update(b"".join(data[k * step:k * step + 4096] for k in range(5)))
d = h.digest()
print(d[:32].hex() + " " + d[32:48].hex())
)PY";
    zvtest::writeFile(dir / "kdf.py", script);

    const char* const sets[][4] = {{"a", nullptr}, {"b", nullptr}, {"c", "e", "a", nullptr}, {nullptr}};
    for (const auto& set : sets) {
        std::list<boost::filesystem::wpath> files;
        std::string args;
        for (int i = 0; set[i] != nullptr; ++i) {
            files.push_back((dir / set[i]).wstring());
            args += " " + (dir / set[i]).string();
        }
        SCOPED_TRACE(args);
        int status = 0;
        const std::string want = zvtest::run("python3 " + (dir / "kdf.py").string() + args, &status);
        ASSERT_EQ(0, status);
        ZVStreamEncrypter c(nullptr, nullptr);
        ASSERT_EQ(ZV_OK, c.forFiles(files));
        const std::vector<char> start = c.getStart();
        EXPECT_EQ(want, zvtest::toHex(std::string(c.m_key.begin(), c.m_key.end())) + " " +
                            zvtest::toHex(std::string(start.begin(), start.end())) + "\n");
    }

    // A missing file fails with -200 and leaves key and start zero.
    ZVStreamEncrypter c(KEY.data(), START.data());
    // The readable file comes first, so the failure strikes after usable input. Neither a partial
    // result nor the KEY and START from the constructor may remain.
    std::list<boost::filesystem::wpath> missing{(dir / "a").wstring(), (dir / "nope").wstring()};
    EXPECT_EQ(ZV_ERR_IO_ERROR, c.forFiles(missing));
    EXPECT_EQ(std::string(32, '\0'), std::string(c.m_key.begin(), c.m_key.end()));
    EXPECT_EQ(std::vector<char>(16, '\0'), c.getStart());
}

TEST(ZVStreamEncrypterConcurrencyTest, PasswordChangesNeverTearATransform)
{
    ZVStreamEncrypter c(KEY.data(), START.data());
    const std::vector<char> h1 = ZVStreamEncrypter_hashPassword("one");
    const std::vector<char> h2 = ZVStreamEncrypter_hashPassword("two");
    const std::string plain = zvtest::pseudoRandom(4096, 8);
    c.setPasswordHash(h1.data());
    // The two permitted results are computed before any thread starts; a third output later means
    // that a transform saw the password change halfway.
    const std::string want1 = transform(c, plain, 77);
    c.setPasswordHash(h2.data());
    const std::string want2 = transform(c, plain, 77);

    std::atomic<bool> stop(false);
    std::atomic<int> bad(0);
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&]() {
            for (int i = 0; i < 300; ++i) {
                const std::string got = transform(c, plain, 77);
                if (got != want1 && got != want2)
                    ++bad;
            }
        });
    }
    std::thread flipper([&]() {
        for (int i = 0; !stop; ++i)
            c.setPasswordHash((i % 2 ? h1 : h2).data());
    });
    for (std::thread& w : workers)
        w.join();
    // Raised only after the workers finish, so the password keeps changing up to their last
    // transform, and before flipper.join(), which would otherwise wait forever.
    stop = true;
    flipper.join();
    EXPECT_EQ(0, bad.load());
}

}  // namespace ZV_UNIT_ID
