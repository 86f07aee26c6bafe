/*
 * Packages small generated files through ZVPackager, reads the result back through ZVMetaInfo, and
 * checks both against independent tools such as openssl, python's hashlib, mktorrent,
 * transmission-show and libtorrent. Many tests go through package(), which fills in a fixed name,
 * comment and announce address, keeps the check buffers alive for the call and parses the output
 * file. The cancel and thread tests call ZVPackager_packageFileList directly, because they need
 * their own cancel flag and progress callback. Those two also change the global
 * g_packagerHashThreads, the one piece of state that the tests share; the files themselves live in
 * a scratch directory of each test's own.
 */
#include "ZVPackager.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "ZVBencode.h"
#include "ZVCipherTestSupport.h"
#include "ZVMetaInfo.h"
#include "ZVPackageTestSupport.h"
#include "ZVStreamEncrypter.h"
#include "ZVUtil.h"

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

namespace {

// The parsed package is set only when result is ZV_OK, so a test must assert on result before it
// follows mi.
struct Packaged {
    ZVResult result = ZV_FAILURE;
    boost::shared_ptr<ZVMetaInfo> mi;
};

// Builds the full source paths that the packager reads from. The order of names is kept, and it
// decides the order of the bytes in the package and so the offsets and digests.
ZVPackagerFileList paths(const zvtest::ScratchDir& dir, std::initializer_list<std::wstring> names)
{
    ZVPackagerFileList out;
    for (const std::wstring& n : names)
        out.push_back(dir.path().wstring() + L"/" + n);
    return out;
}

// Builds the paths as the package records them. They pair with the sources by position, so both
// lists need the same length and order.
ZVPackagerFileList rel(std::initializer_list<std::wstring> names)
{
    return ZVPackagerFileList(names.begin(), names.end());
}

// Packages with the system's fixed check plaintexts and reads the package file back.
Packaged package(const ZVPackagerFileList& sources, const ZVPackagerFileList& packagePaths, const fs::path& out,
                 bool plain = false, const fs::path& local = fs::path(), const fs::path& copy = fs::path(),
                 const char* passwordHash = nullptr, ZVBuf* keyCheck = nullptr, ZVBuf* pwdCheck = nullptr)
{
    // Stand in for the buffers that the caller does not pass, so that the packager has check texts
    // to work on in every call.
    ZVBuf kc(ZV_KEYCHECK_PLAINTEXT, ZV_KEYCHECK_SIZE);
    ZVBuf pc(ZV_PASSWORDCHECK_PLAINTEXT, ZV_PASSWORDCHECK_SIZE);
    ZVBuf* k = keyCheck != nullptr ? keyCheck : &kc;
    ZVBuf* p = pwdCheck != nullptr ? pwdCheck : &pc;
    // This map has to stay alive until the call returns, as kcInMap points into a buffer that it
    // owns.
    ZVPackagerAttributes attributes;
    attributes[ZV_KEYCHECK_ATTRIBUTE] = boost::shared_ptr<ZVBuf>(new ZVBuf(*k));
    bool cancel = false;
    Packaged r;
    // The attribute buffers must hold the encrypted blobs: encrypt in place
    // through the map's own buffers, as the client interface does.
    ZVBuf* kcInMap = attributes[ZV_KEYCHECK_ATTRIBUTE].get();
    r.result = ZVPackager_packageFileList(sources, packagePaths, L"Name \u00e9", out.wstring(), "http://t.example/a",
                                          L"comment \u00fc", local.wstring(), attributes, kcInMap, p, passwordHash,
                                          &cancel, ZVPackagerProgress(), copy.wstring(), plain);
    // The packager worked on the map's copy, so a caller who wants the key check as it was left
    // gets it copied back here. The password check needs no such step, since p is the caller's own
    // buffer.
    if (keyCheck != nullptr)
        keyCheck->copyFrom(*kcInMap);
    if (r.result == ZV_OK) {
        // An EXPECT and not an ASSERT, because googletest's fatal assertions return without a
        // value and so compile only in void functions. The read is made without the trusted flag,
        // as for a package from elsewhere.
        EXPECT_EQ(ZV_OK, ZVMetaInfo::createFromFile(out.wstring(), &r.mi));
    }
    return r;
}

// Returns the SHA-1 digests of consecutive piece-sized slices as one run of lower-case hex, 40
// digits a slice, which can be compared directly with toHex() of m_pieces. The last slice may be
// shorter than piece: 200,000 bytes at 131,072 give slices of 131,072 and 68,928 bytes.
std::string sha1Chunks(const std::string& data, size_t piece)
{
    // python's hashlib as the independent digest
    zvtest::ScratchDir dir;
    // The data goes through a file because a command-line argument can hold neither zero bytes nor
    // content of this size.
    zvtest::writeFile(dir / "d", data);
    int status = 0;
    const std::string hex = zvtest::run("python3 -c \"import hashlib,sys; d=open(sys.argv[1],'rb').read(); "
                                        "print(''.join(hashlib.sha1(d[i:i+" +
                                            std::to_string(piece) + "]).hexdigest() for i in range(0,len(d)," +
                                            std::to_string(piece) + ")))\" " + (dir / "d").string(),
                                        &status);
    EXPECT_EQ(0, status);
    // Drops the newline that print adds. With no newline in the output, find gives npos and substr
    // keeps the whole text.
    return hex.substr(0, hex.find('\n'));
}

}  // namespace

// Checks each step of the piece size on both sides of its boundary. A size holds while it gives at
// most 1,000 pieces, then the next one is taken, up to 1,024,000 bytes, where the count may grow
// further.
TEST(ZVPackagerTest, PieceSizeFollowsTheTotal)
{
    struct Case {
        unsigned long long total;
        unsigned int size;
        unsigned int count;
    };
    // The count is rounded up. 131,072,000 bytes are exactly 1,000 pieces of 131,072; one byte
    // more would need 1,001, so the size doubles, and 131,072,001 / 262,144 is just over 500,
    // which makes 501 pieces.
    const Case cases[] = {
        {1, 131072, 1},
        {131072000ULL, 131072, 1000},
        {131072001ULL, 262144, 501},
        {262144000ULL, 262144, 1000},
        {262144001ULL, 524288, 501},
        {524288001ULL, 1024000, 513},
        {600000000ULL, 1024000, 586},
        {4294967295000ULL, 1024000, 4194304},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        unsigned int size = 0, count = 0;
        ASSERT_EQ(ZV_OK, calculatePieceSize(c.total, &size, &count));
        EXPECT_EQ(c.size, size);
        EXPECT_EQ(c.count, count);
    }
    unsigned int size = 0, count = 0;
    // The largest total accepted is 4,294,967,295,000 bytes, the last row of the table; a single
    // byte more is refused.
    EXPECT_EQ(ZV_FAILURE, calculatePieceSize(4294967295001ULL, &size, &count));
}

// Follows one password-protected package all the way: layout, cipher, digests, key and both
// checks. The two files of 100,000 bytes make the first piece take all of a.bin and the first
// 31,072 bytes of b.bin, so a packager that hashed or encrypted file by file would fail.
TEST(ZVPackagerTest, PiecesSpanFilesAndAreEncryptedAtTheirOffsets)
{
    zvtest::ScratchDir dir;
    const std::string a = zvtest::pseudoRandom(100000, 21), b = zvtest::pseudoRandom(100000, 22);
    zvtest::writeFile(dir / "a.bin", a);
    zvtest::writeFile(dir / "b.bin", b);
    // Must outlive the packaging and the later decryption, as both take only a bare pointer to its
    // bytes.
    const std::vector<char> pwd = ZVStreamEncrypter_hashPassword("open sesame");
    ZVBuf keyCheck(ZV_KEYCHECK_PLAINTEXT, ZV_KEYCHECK_SIZE);
    ZVBuf pwdCheck(ZV_PASSWORDCHECK_PLAINTEXT, ZV_PASSWORDCHECK_SIZE);
    const Packaged p = package(paths(dir, {L"a.bin", L"b.bin"}), rel({L"Pkg/a.bin", L"Pkg/b.bin"}), dir / "p.zelvo",
                               false, fs::path(), dir / "copy", pwd.data(), &keyCheck, &pwdCheck);
    ASSERT_EQ(ZV_OK, p.result);
    const ZVMetaInfo& mi = *p.mi;
    EXPECT_EQ(200000u, mi.m_info.m_length);
    EXPECT_EQ(131072u, mi.m_info.m_pieceLength);
    // Two pieces with a raw SHA-1 of 20 bytes each.
    EXPECT_EQ(40u, mi.m_info.m_pieces.length);
    EXPECT_EQ(L"Name \u00e9", mi.m_info.m_name);
    EXPECT_EQ("comment \xc3\xbc", mi.m_comment);
    EXPECT_EQ("http://t.example/a", mi.m_announce);
    EXPECT_EQ(7u, mi.m_version);
    // Fatal, because front() and back() on an empty list are undefined.
    ASSERT_EQ(2u, mi.m_info.m_files.size());
    EXPECT_EQ(L"Pkg/a.bin", mi.m_info.m_files.front()->m_path.wstring());
    EXPECT_EQ(100000u, mi.m_info.m_files.back()->m_offset);

    // The encrypted copy is the content under the password key at offsets 0
    // and 131,072; the digests are those of the copy's pieces.
    const std::string copy = zvtest::readFile(dir / "copy");
    // The cipher adds no padding or header: the copy is as long as the content, so offsets in the
    // content are offsets in the copy.
    ASSERT_EQ(200000u, copy.size());
    // The same bytes computed apart from the engine (the openssl command's
    // AES-256), under the password key: K XOR the password hash's first 32
    // bytes. A range that starts inside a keystream block as well.
    ASSERT_TRUE(mi.m_encrypter != nullptr);
    // The package carries the key without the password mixed in. The test mixes it in itself, so
    // that the expected bytes do not depend on the engine's own handling of passwords.
    std::string passwordKey(mi.m_encrypter->m_key.data(), mi.m_encrypter->m_key.size());
    for (size_t i = 0; i < passwordKey.size(); ++i)
        passwordKey[i] = static_cast<char>(passwordKey[i] ^ pwd[i]);
    const std::vector<char> start = mi.m_encrypter->getStart();
    const std::string startBytes(start.begin(), start.end());
    EXPECT_TRUE(copy == zvtest::packageCipher(passwordKey, startBytes, 0, a + b)) << "the copy is not the cipher";
    // Offset 131,077 is 5 bytes past a multiple of 16, the AES block size, so the first keystream
    // block is used from its sixth byte on.
    EXPECT_EQ(zvtest::toHex(copy.substr(131077, 1000)),
              zvtest::toHex(zvtest::packageCipher(passwordKey, startBytes, 131077, (a + b).substr(131077, 1000))));
    EXPECT_EQ(sha1Chunks(copy, 131072), zvtest::toHex(mi.m_info.m_pieces.str()));
    ASSERT_TRUE(mi.m_encrypter != nullptr);
    // Works on a copy of the encrypter, so that setting the password here leaves the package's own
    // without one for the checks further down.
    ZVStreamEncrypter recipient(*mi.m_encrypter);
    std::string plainAgain = copy;
    recipient.setPasswordHash(pwd.data());
    // Decrypts piece by piece, passing each piece's place in the whole content. The keystream
    // depends on that offset, so passing 0 for the second piece would give garbage.
    recipient.decrypt(&plainAgain[0], 131072, 0);
    recipient.decrypt(&plainAgain[131072], plainAgain.size() - 131072, 131072);
    EXPECT_EQ(a + b, plainAgain);
    // The key was derived from the contents, and the checks verify.
    ZVStreamEncrypter derived(nullptr, nullptr);
    // Derives the key again from the same files in the same order and with no password. Equal keys
    // show that the password takes no part in the derivation.
    ASSERT_EQ(ZV_OK, derived.forFiles(paths(dir, {L"a.bin", L"b.bin"})));
    EXPECT_EQ(derived.m_key, mi.m_encrypter->m_key);
    // The key check passes without a password hash even though the package has a password. It
    // shows only that the key is right; the password has a check of its own.
    EXPECT_EQ(ZV_OK, p.mi->checkKey(nullptr));
    // pwdCheck was encrypted in place during packaging. It is decrypted on a copy, as the same
    // encrypted bytes are needed again for the attempt without a password.
    std::string pc(pwdCheck.data, pwdCheck.length);
    recipient.decrypt(&pc[0], pc.size(), ZV_PASSWORDCHECK_OFFSET);
    EXPECT_EQ(std::string(ZV_PASSWORDCHECK_PLAINTEXT, ZV_PASSWORDCHECK_SIZE), pc);
    ZVStreamEncrypter noPassword(*mi.m_encrypter);
    std::string pc2(pwdCheck.data, pwdCheck.length);
    // With the right key but no password the check must not come out as its plaintext; that
    // difference is how a missing password shows.
    noPassword.decrypt(&pc2[0], pc2.size(), ZV_PASSWORDCHECK_OFFSET);
    EXPECT_NE(std::string(ZV_PASSWORDCHECK_PLAINTEXT, ZV_PASSWORDCHECK_SIZE), pc2);
}

// Covers how package paths are laid out, what becomes of empty files, and the two failures that
// come from the sources themselves.
TEST(ZVPackagerTest, PathsAndEmptyFiles)
{
    zvtest::ScratchDir dir;
    zvtest::writeFile(dir / "a", "aaaa");
    zvtest::writeFile(dir / "e", "");
    zvtest::writeFile(dir / "b", "bbbbbb");
    const ZVPackagerFileList three = paths(dir, {L"a", L"e", L"b"});

    // An empty file keeps its entry (length 0 at the next file's offset) in
    // what is written; a reader takes no index for it.
    Packaged p = package(three, rel({L"x/a", L"x/e", L"x/b"}), dir / "p1");
    ASSERT_EQ(ZV_OK, p.result);
    const std::string written = zvtest::readFile(dir / "p1");
    // In bencode this is a dictionary with length 0 and the path list x, e. Of the three letters e
    // at the end, the first is the file's name, the second closes the list and the third closes
    // the dictionary.
    EXPECT_NE(std::string::npos, written.find("d6:lengthi0e4:pathl1:x1:eee"));
    ASSERT_EQ(2u, p.mi->m_info.m_files.size());
    EXPECT_EQ(L"x/b", p.mi->m_info.m_files.back()->m_path.wstring());
    // The empty file adds no bytes, so b starts at 4, right after the "aaaa" of a, and takes index
    // 1 as if e were not there.
    EXPECT_EQ(4u, p.mi->m_info.m_files.back()->m_offset);
    EXPECT_EQ(1u, p.mi->m_info.m_files.back()->m_index);

    // A bare name beside a folder, or two bare names: all go under the name.
    p = package(three, rel({L"a", L"x/e", L"x/b"}), dir / "p2");
    ASSERT_EQ(ZV_OK, p.result);
    EXPECT_EQ(L"Name \u00e9/a", p.mi->m_info.m_files.front()->m_path.wstring());
    EXPECT_EQ(L"Name \u00e9/x/b", p.mi->m_info.m_files.back()->m_path.wstring());
    p = package(paths(dir, {L"a", L"b"}), rel({L"a", L"b"}), dir / "p3");
    ASSERT_EQ(ZV_OK, p.result);
    EXPECT_EQ(L"Name \u00e9/b", p.mi->m_info.m_files.back()->m_path.wstring());

    // Only empty files: nothing to package.
    EXPECT_EQ(ZV_FAILURE, package(paths(dir, {L"e"}), rel({L"e"}), dir / "p4").result);
    // The refusal must leave no package file behind.
    EXPECT_FALSE(fs::exists(dir / "p4"));
    // A missing source file.
    EXPECT_EQ(ZV_ERR_IO_ERROR, package(paths(dir, {L"a", L"nope"}), rel({L"x/a", L"x/nope"}), dir / "p5").result);
}

// Checks the second, local package file, which records full source paths in place of package
// paths, for a single file and for several.
TEST(ZVPackagerTest, LocalPackageFileNamesTheSources)
{
    zvtest::ScratchDir dir;
    zvtest::writeFile(dir / "only.txt", "hello");
    const ZVPackagerFileList one = paths(dir, {L"only.txt"});
    Packaged p = package(one, rel({L"only.txt"}), dir / "one.zelvo", false, dir / "one.zelvo.abs");
    ASSERT_EQ(ZV_OK, p.result);
    // One file under a bare name is stored in the single-file form: the name and length sit
    // directly in the info dictionary and there is no file list.
    EXPECT_TRUE(p.mi->m_info.m_files.empty());
    EXPECT_EQ(std::string::npos, zvtest::readFile(dir / "one.zelvo").find("5:files"));
    // The local file is this node's own: its name is the full source path,
    // which a reader accepts only as trusted.
    boost::shared_ptr<ZVMetaInfo> local;
    EXPECT_EQ(ZV_ERR_BAD_FILENAME, ZVMetaInfo::createFromFile((dir / "one.zelvo.abs").wstring(), &local));
    ASSERT_EQ(ZV_OK, ZVMetaInfo::createFromFile((dir / "one.zelvo.abs").wstring(), &local, true));
    EXPECT_EQ(one.front().wstring(), local->m_info.m_name);
    EXPECT_TRUE(local->m_info.m_files.empty());
    // Both package files carry the same key, although their names, and so their info dictionaries,
    // differ.
    EXPECT_EQ(p.mi->getKey(), local->getKey());

    zvtest::writeFile(dir / "two.txt", "world!");
    const ZVPackagerFileList two = paths(dir, {L"only.txt", L"two.txt"});
    p = package(two, rel({L"P/only.txt", L"P/two.txt"}), dir / "two.zelvo", false, dir / "two.zelvo.abs");
    ASSERT_EQ(ZV_OK, p.result);
    ASSERT_EQ(ZV_OK, ZVMetaInfo::createFromFile((dir / "two.zelvo.abs").wstring(), &local, true));
    ASSERT_EQ(2u, local->m_info.m_files.size());
    EXPECT_EQ(two.back().wstring(), local->m_info.m_files.back()->m_path.wstring());
    // The second file starts after the 5 bytes of "hello". Only the paths differ between the two
    // package files; the piece digests compared next are the same.
    EXPECT_EQ(5u, local->m_info.m_files.back()->m_offset);
    EXPECT_EQ(p.mi->m_info.m_pieces.str(), local->m_info.m_pieces.str());
}

// An unencrypted package hashes the content as it is, so its digests must equal those of an
// ordinary torrent of the same file with the same piece size.
TEST(ZVPackagerTest, PlainPackageMatchesMktorrent)
{
    ASSERT_TRUE(zvtest::haveTool("mktorrent")) << "mktorrent is needed (scripts/install-deps.sh)";
    zvtest::ScratchDir dir;
    // 300,001 bytes make three pieces, the last one short, so the handling of a partial piece is
    // compared too.
    zvtest::writeFile(dir / "f.bin", zvtest::pseudoRandom(300001, 31));
    ZVBuf keyCheck(ZV_KEYCHECK_PLAINTEXT, ZV_KEYCHECK_SIZE);
    const Packaged p = package(paths(dir, {L"f.bin"}), rel({L"f.bin"}), dir / "p.zelvo", true, fs::path(), fs::path(),
                               nullptr, &keyCheck);
    ASSERT_EQ(ZV_OK, p.result);
    EXPECT_TRUE(p.mi->m_encrypter == nullptr);
    EXPECT_EQ(std::string::npos, zvtest::readFile(dir / "p.zelvo").find("3:key"));
    // With nothing encrypted, the key check comes back as the plaintext it went in as.
    EXPECT_EQ(std::string(ZV_KEYCHECK_PLAINTEXT, ZV_KEYCHECK_SIZE), keyCheck.str());

    int status = 0;
    // The -l option takes the power of two of the piece size: 17 means 131,072 bytes, the size the
    // packager picks for this total. Another value would make the digests differ.
    zvtest::run("mktorrent -l 17 -o " + (dir / "f.torrent").string() + " " + (dir / "f.bin").string() +
                    " >/dev/null 2>&1",
                &status);
    ASSERT_EQ(0, status);
    // mktorrent's file has no "version": an ordinary BitTorrent file.
    boost::shared_ptr<ZVMetaInfo> bt;
    ASSERT_EQ(ZV_OK, ZVMetaInfo::createFromFile((dir / "f.torrent").wstring(), &bt));
    EXPECT_EQ(0u, bt->m_version);
    EXPECT_EQ(L"f.bin", bt->m_info.m_name);
    EXPECT_EQ(300001u, bt->m_info.m_length);
    EXPECT_EQ(131072u, bt->m_info.m_pieceLength);
    EXPECT_EQ(bt->m_info.m_pieces.str(), p.mi->m_info.m_pieces.str());

    // A multi-file torrent of a folder reads as version 0 too.
    fs::create_directories(dir / "tree" / "sub");
    zvtest::writeFile(dir / "tree" / "one", zvtest::pseudoRandom(1000, 1));
    zvtest::writeFile(dir / "tree" / "sub" / "caf\xc3\xa9", zvtest::pseudoRandom(2000, 2));
    // Here -l 15 gives pieces of 32,768 bytes, so both files, 3,000 bytes together, fit in one
    // piece.
    zvtest::run("mktorrent -l 15 -o " + (dir / "t.torrent").string() + " " + (dir / "tree").string() +
                    " >/dev/null 2>&1",
                &status);
    ASSERT_EQ(0, status);
    ASSERT_EQ(ZV_OK, ZVMetaInfo::createFromFile((dir / "t.torrent").wstring(), &bt));
    EXPECT_EQ(0u, bt->m_version);
    EXPECT_EQ(L"tree", bt->m_info.m_name);
    EXPECT_EQ(3000u, bt->m_info.m_length);
    ASSERT_EQ(2u, bt->m_info.m_files.size());
    EXPECT_EQ(L"sub/caf\u00e9", bt->m_info.m_files.back()->m_path.wstring());
}

TEST(ZVPackagerTest, CancelStopsBeforeTheNextRead)
{
    // All work on the packaging thread: each piece is reported before the
    // next read, so a cancel set in the progress call stops that very read.
    const unsigned int saved = g_packagerHashThreads;
    g_packagerHashThreads = 0;
    zvtest::ScratchDir dir;
    // Three full pieces and one of 5 bytes. Progress counts pieces and not bytes: the first of
    // four reports 2,500, where a count by bytes would give about 3,333.
    zvtest::writeFile(dir / "f", zvtest::pseudoRandom(3 * 131072 + 5, 41));
    bool cancel = false;
    std::vector<unsigned int> progress;
    const ZVPackagerProgress onProgress = [&](unsigned int v) {
        progress.push_back(v);
        cancel = true;
    };
    const ZVResult r = ZVPackager_packageFileList(paths(dir, {L"f"}), rel({L"f"}), L"n", (dir / "p").wstring(), nullptr,
                                                  L"", fs::wpath(), ZVPackagerAttributes(), nullptr, nullptr, nullptr,
                                                  &cancel, onProgress, fs::wpath(), false);
    EXPECT_EQ(ZV_ERR_ABORTED, r);
    // Exactly one report: the flag set during the first piece's call stops the work before a
    // second piece is read.
    EXPECT_EQ(std::vector<unsigned int>{2500}, progress);
    // An aborted run leaves no package file.
    EXPECT_FALSE(fs::exists(dir / "p"));

    // Uncancelled, progress runs to 10,000 in hundredths of a percent.
    cancel = false;
    progress.clear();
    const ZVPackagerProgress record = [&](unsigned int v) { progress.push_back(v); };
    ASSERT_EQ(ZV_OK, ZVPackager_packageFileList(paths(dir, {L"f"}), rel({L"f"}), L"n", (dir / "p").wstring(), nullptr,
                                                L"", fs::wpath(), ZVPackagerAttributes(), nullptr, nullptr, nullptr,
                                                &cancel, record, fs::wpath(), false));
    EXPECT_EQ((std::vector<unsigned int>{2500, 5000, 7500, 10000}), progress);
    g_packagerHashThreads = saved;
}

// Sizes add up through nested folders, 100 + 23 = 123 bytes, and a link to nothing is passed over
// without failing the call.
TEST(ZVPackagerTest, FolderSizeSkipsWhatCannotBeSized)
{
    zvtest::ScratchDir dir;
    fs::create_directories(dir / "f" / "deep" / "er");
    zvtest::writeFile(dir / "f" / "a", std::string(100, 'a'));
    zvtest::writeFile(dir / "f" / "deep" / "er" / "b", std::string(23, 'b'));
    fs::create_symlink(dir / "nowhere", dir / "f" / "dangling");
    unsigned long long total = 0;
    ASSERT_EQ(ZV_OK, ZVPackager_getTotalFolderSize((dir / "f").wstring(), &total));
    EXPECT_EQ(123u, total);
    // A value that no folder here has, so that the failing call can be seen to leave the total as
    // it was.
    total = 7;
    EXPECT_NE(ZV_OK, ZVPackager_getTotalFolderSize((dir / "missing").wstring(), &total));
    EXPECT_EQ(7u, total);
}

// A folder tree with nested folders, an empty file, non-ASCII names and a
// sparse file over 4 GiB, packaged and read back; independent readers agree
// on the info hash and the piece digests.
TEST(ZVPackagerTest, FolderTreeOverFourGiBReadsBackEverywhere)
{
    zvtest::ScratchDir dir;
    const fs::path root = dir / "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac";
    fs::create_directories(root / "n\xc3\xa4sted" / "deeper");
    zvtest::writeFile(root / "readme.txt", "read me\n");
    zvtest::writeFile(root / "n\xc3\xa4sted" / "empty", "");
    zvtest::writeFile(root / "n\xc3\xa4sted" / "deeper" / "\xc3\xbc.bin", zvtest::pseudoRandom(70000, 51));
    // Past 4,294,967,296, so a size or offset held in 32 bits anywhere on the way would wrap and
    // be caught below.
    const unsigned long long bigSize = (4ULL << 30) + 1000;
    {
        FILE* f = std::fopen((root / "big.img").string().c_str(), "wb");
        ASSERT_TRUE(f != nullptr);
        // Extends the file without writing it: the gap reads as zeros and takes next to no disk
        // space where the file system supports sparse files.
        ASSERT_EQ(0, ::ftruncate(fileno(f), static_cast<off_t>(bigSize)));
        // The 5 bytes end exactly at bigSize, so the length stays as set. Being the only non-zero
        // bytes, they show whether the far end of the file is really read. The cast needs a 64-bit
        // long.
        std::fseek(f, static_cast<long>(bigSize - 5), SEEK_SET);
        std::fwrite("tail!", 1, 5, f);
        std::fclose(f);
    }
    // The same folder name as in root, written there as UTF-8 bytes and here as wide characters;
    // the two spellings must stay in step or the sources are not found.
    const std::wstring top = L"Caf\u00e9 \u65e5\u672c";
    const ZVPackagerFileList rels = {top + L"/readme.txt", top + L"/n\u00e4sted/empty",
                                     top + L"/n\u00e4sted/deeper/\u00fc.bin", top + L"/big.img"};
    ZVPackagerFileList sources;
    for (const fs::wpath& r : rels)
        sources.push_back(dir.path().wstring() + L"/" + r.wstring());

    const Packaged p = package(sources, rels, dir / "tree.zelvo");
    ASSERT_EQ(ZV_OK, p.result);
    const ZVMetaInfo& mi = *p.mi;
    const unsigned long long total = 8 + 70000 + bigSize;
    EXPECT_EQ(total, mi.m_info.m_length);
    EXPECT_EQ(1024000u, mi.m_info.m_pieceLength);
    // The total of 4,295,038,304 bytes fills 4,194 pieces and part of another, so the rounding up
    // gives 4,195 pieces and 83,900 bytes of digests.
    EXPECT_EQ(20u * ((total + 1023999) / 1024000), mi.m_info.m_pieces.length);
    ASSERT_EQ(3u, mi.m_info.m_files.size());   // the empty file takes no index
    auto it = mi.m_info.m_files.begin();
    EXPECT_EQ(top + L"/readme.txt", (*it)->m_path.wstring());
    ++it;
    EXPECT_EQ(top + L"/n\u00e4sted/deeper/\u00fc.bin", (*it)->m_path.wstring());
    EXPECT_EQ(8u, (*it)->m_offset);
    ++it;
    EXPECT_EQ(top + L"/big.img", (*it)->m_path.wstring());
    EXPECT_EQ(bigSize, (*it)->m_length);
    // 8 bytes of readme.txt and 70,000 of the next file; the empty one between them adds nothing.
    EXPECT_EQ(70008u, (*it)->m_offset);
    EXPECT_EQ(L"Name \u00e9", mi.m_info.m_name);
    EXPECT_EQ(ZV_OK, p.mi->checkKey(nullptr));

    const std::string file = zvtest::readFile(dir / "tree.zelvo");
    const std::string ours = zvtest::toHex(std::string(reinterpret_cast<const char*>(mi.m_info.m_infoHash.data()), 20));
    // SHA-1 of the raw "info" bytes, found by python's own bencode walk.
    zvtest::writeFile(dir / "ih.py", R"PY(
import hashlib, sys
d = open(sys.argv[1], "rb").read()
def skip(i):
    c = d[i:i+1]
    if c == b"i": return d.index(b"e", i) + 1
    if c in (b"l", b"d"):
        i += 1
        while d[i:i+1] != b"e": i = skip(i)
        return i + 1
    colon = d.index(b":", i)
    return colon + 1 + int(d[i:colon])
i = 1
while d[i:i+1] != b"e":
    kend = skip(i)
    key = d[d.index(b":", i) + 1:kend]
    vend = skip(kend)
    if key == b"info": print(hashlib.sha1(d[kend:vend]).hexdigest())
    i = vend
)PY");
    int status = 0;
    EXPECT_EQ(ours + "\n", zvtest::run("python3 " + (dir / "ih.py").string() + " " + (dir / "tree.zelvo").string(), &status));
    ASSERT_TRUE(zvtest::haveTool("transmission-show")) << "transmission-show is needed (scripts/install-deps.sh)";
    const std::string shown = zvtest::run("transmission-show " + (dir / "tree.zelvo").string() + " 2>&1");
    EXPECT_NE(std::string::npos, shown.find("Hash: " + ours)) << shown;
    // The full path picks the system's own interpreter whatever PATH holds. Its output is taken
    // with its errors, so that a failed import shows in the message.
    const std::string lt = zvtest::run(
        "/usr/bin/python3 -c \"import libtorrent as lt, sys; t = lt.torrent_info(sys.argv[1]); "
        "print(str(t.info_hashes().v1), t.total_size(), t.num_files(), t.piece_length())\" " +
            (dir / "tree.zelvo").string() + " 2>&1",
        &status);
    EXPECT_EQ(0, status) << lt << " (python3-libtorrent is needed: scripts/install-deps.sh)";
    // libtorrent counts 4 files because the empty one is still listed in the package, while our
    // reader keeps 3.
    EXPECT_EQ(ours + " " + std::to_string(total) + " 4 1024000\n", lt);

    // The piece digests, by python's hashlib over the files in package order.
    // An encrypted package hashes its ciphertext, which only our own code
    // makes, so the digests are checked on the same tree packaged plain.
    const Packaged plain = package(sources, rels, dir / "plain.zelvo", true);
    ASSERT_EQ(ZV_OK, plain.result);
    EXPECT_EQ(mi.m_info.m_pieces.length, plain.mi->m_info.m_pieces.length);
    // The running hash and the count of bytes in it carry over from one file to the next, so a
    // piece may span files. Each read asks for no more than the current piece still lacks, so it
    // cannot run past the piece's end.
    zvtest::writeFile(dir / "pieces.py", R"PY(
import hashlib, sys
plen = int(sys.argv[1])
h, have, out = hashlib.sha1(), 0, []
for name in sys.argv[2:]:
    with open(name, "rb") as f:
        while True:
            chunk = f.read(plen - have)
            if not chunk: break
            h.update(chunk)
            have += len(chunk)
            if have == plen:
                out.append(h.hexdigest())
                h, have = hashlib.sha1(), 0
if have: out.append(h.hexdigest())
print("".join(out))
)PY");
    std::string files;
    // The empty file is left out, as it has no bytes to hash. The quotes are needed because the
    // folder's name contains a space.
    for (const fs::path& f : {root / "readme.txt", root / "n\xc3\xa4sted" / "deeper" / "\xc3\xbc.bin", root / "big.img"})
        files += " '" + f.string() + "'";
    const std::string digests =
        zvtest::run("python3 " + (dir / "pieces.py").string() + " 1024000" + files + " 2>&1", &status);
    EXPECT_EQ(0, status) << digests.substr(0, 200);
    const std::string want = zvtest::toHex(plain.mi->m_info.m_pieces.str()) + "\n";
    // Finds the first differing hex digit, so that a failure names a piece and does not print some
    // 168,000 digits. Each digest takes 40 digits, so a difference at digit 85 lies in piece 2,
    // counted from 0.
    size_t firstDiff = 0;
    while (firstDiff < want.size() && firstDiff < digests.size() && want[firstDiff] == digests[firstDiff])
        ++firstDiff;
    EXPECT_TRUE(want == digests) << "piece digests differ from piece " << firstDiff / 40;
}

// Helper threads encrypt and hash while the packaging thread reads; the
// package, the encrypted copy and the progress order are the same as on one
// thread, and a cancel still stops it.
TEST(ZVPackagerConcurrencyTest, HelperThreadsGiveTheSamePackage)
{
    zvtest::ScratchDir dir;
    // The length is no multiple of 131,072, so the sixth piece holds the end of a and the start of
    // b. Together the files make 1,093,217 bytes, which is 9 pieces and so 9 progress reports.
    zvtest::writeFile(dir / "a", zvtest::pseudoRandom(700001, 61));
    zvtest::writeFile(dir / "b", zvtest::pseudoRandom(131072 * 3, 62));
    const unsigned int saved = g_packagerHashThreads;
    std::string digests[3], copies[3];
    // No helper, one, and several; the run without helpers is the reference for the other two.
    const unsigned int threads[3] = {0, 1, 3};
    for (int i = 0; i < 3; ++i) {
        g_packagerHashThreads = threads[i];
        std::vector<unsigned int> progress;
        bool cancel = false;
        const fs::path copy = dir / ("copy" + std::to_string(i));
        ASSERT_EQ(ZV_OK, ZVPackager_packageFileList(paths(dir, {L"a", L"b"}), rel({L"P/a", L"P/b"}), L"n",
                                                    (dir / "p").wstring(), nullptr, L"", fs::wpath(),
                                                    ZVPackagerAttributes(), nullptr, nullptr, nullptr, &cancel,
                                                    [&](unsigned int v) { progress.push_back(v); }, copy.wstring(),
                                                    false));
        boost::shared_ptr<ZVMetaInfo> mi;
        ASSERT_EQ(ZV_OK, ZVMetaInfo::createFromFile((dir / "p").wstring(), &mi));
        digests[i] = mi->m_info.m_pieces.str();
        copies[i] = zvtest::readFile(copy);
        ASSERT_EQ(9u, progress.size());
        // Strictly rising values mean that pieces are reported in order and once each, even when
        // helpers finish them out of order.
        for (size_t k = 1; k < progress.size(); ++k)
            EXPECT_LT(progress[k - 1], progress[k]);
        EXPECT_EQ(10000u, progress.back());

        cancel = false;
        unsigned int calls = 0;
        EXPECT_EQ(ZV_ERR_ABORTED,
                  ZVPackager_packageFileList(paths(dir, {L"a", L"b"}), rel({L"P/a", L"P/b"}), L"n",
                                             (dir / "q").wstring(), nullptr, L"", fs::wpath(), ZVPackagerAttributes(),
                                             nullptr, nullptr, nullptr, &cancel,
                                             [&](unsigned int) {
                                                 // Cancels at the second of nine reports, in the
                                                 // middle of the work, when helpers may still have
                                                 // pieces in hand.
                                                 if (++calls == 2)
                                                     cancel = true;
                                             },
                                             fs::wpath(), false));
        EXPECT_FALSE(fs::exists(dir / "q"));
    }
    g_packagerHashThreads = saved;
    EXPECT_EQ(digests[0], digests[1]);
    EXPECT_EQ(digests[0], digests[2]);
    EXPECT_EQ(copies[0], copies[1]);
    EXPECT_EQ(copies[0], copies[2]);
    // Equal results could still be equally wrong, so the reference run is checked against hashlib
    // as well; the comparisons above carry that over to the other two.
    EXPECT_EQ(sha1Chunks(copies[0], 131072), zvtest::toHex(digests[0]));
}

}  // namespace ZV_UNIT_ID
