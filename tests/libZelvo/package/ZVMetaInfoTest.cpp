/*
 * Checks how package files are read, refused and written again. Small writer functions put
 * together the bytes of a package, sound or with one fault, and parse() loads them from memory;
 * some tests also go through a file on disk. The tests compare the fields and the result code, and
 * often encode the loaded object again to see that the info dictionary, and with it the info hash,
 * stayed the same. The last tests cover the key check and the base64 text meant for mail.
 */
#include "ZVMetaInfo.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "ZVBase64.h"
#include "ZVBencode.h"
#include "ZVBencodeWriter.h"
#include "ZVPackageTestSupport.h"
#include "ZVResultException.h"
#include "ZVZStream.h"

namespace ZV_UNIT_ID {

using zvtest::bd;
using zvtest::bi;
using zvtest::bl;
using zvtest::bs;

namespace {

std::string digests(int n)
{
    return zvtest::pseudoRandom(20 * static_cast<size_t>(n), 11);
}

// A single-file info dictionary that fits: 3 pieces of 262,144 bytes.
std::string singleInfo(long long length = 600000, const std::string& name = "zelvo")
{
    // 600,000 bytes need three pieces, as two hold only 524,288. A test that passes another length
    // has to stay within 524,288 to 786,432 if the file is meant to load, because the number of
    // digests is fixed.
    return bd({{"length", bi(length)}, {"name", bs(name)}, {"piece length", bi(262144)}, {"pieces", bs(digests(3))}});
}

// The top-level name is separate from the one inside the info dictionary. For version 7 it is the
// one that ends up in m_info.m_name and that is checked as a file name, so tests of the name have
// to change this argument.
std::string withVersion(const std::string& info, long long version, const std::string& name = "pkg")
{
    return bd({{"info", info}, {"name", bs(name)}, {"version", bi(version)}});
}

// Loads from memory and checks along the way that a failed load hands out no object, so each test
// of a refusal covers that too.
ZVResult parse(const std::string& bytes, boost::shared_ptr<ZVMetaInfo>* out = nullptr, bool trusted = false,
               unsigned int maxVersion = 7)
{
    boost::shared_ptr<ZVMetaInfo> mi;
    const ZVResult r =
        ZVMetaInfo::createFromBuf(bytes.data(), static_cast<unsigned int>(bytes.size()), maxVersion, &mi, trusted);
    // Assigned after failures as well, so a pointer reused by a test cannot keep the object of an
    // earlier load.
    if (out != nullptr)
        *out = mi;
    if (r != ZV_OK) {
        EXPECT_TRUE(mi == nullptr);
    }
    return r;
}

std::string sha1Of(const std::string& s)
{
    unsigned char d[20];
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    return std::string(reinterpret_cast<char*>(d), 20);
}

// The same raw 20-byte form that sha1Of returns, so the two can be compared directly.
std::string hashBytes(const ZVTorrentHash& h)
{
    return std::string(reinterpret_cast<const char*>(h.data()), 20);
}

std::string encode(const ZVMetaInfo& mi)
{
    ZVBuf b;
    mi.bencode(&b);
    return b.str();
}

// The bytes of the value stored under the top-level key "info".
std::string infoSpan(const std::string& file)
{
    // The d of the dictionary is part of the search, so the key is found only in front of a
    // dictionary. Cutting off six bytes, "4:info", leaves a string that starts with that d. The
    // search takes the first match, so no earlier value in the file may contain the same bytes.
    const size_t at = file.find("4:infod");
    EXPECT_NE(std::string::npos, at);
    unsigned long consumed = 0;
    const std::string rest = file.substr(at + 6);
    // The parser ignores what follows the first element, so the count it reports is the length of
    // the info value, whatever keys come after it.
    EXPECT_TRUE(ZVBencode_parseElem(ZVByteRange(rest), &consumed) != nullptr);
    return rest.substr(0, consumed);
}

// Values are taken with their length, so binary attributes with zero bytes can be given as strings
// of explicit size.
ZVMetaInfo::Attributes attrs(std::initializer_list<std::pair<std::string, std::string> > kv)
{
    ZVMetaInfo::Attributes a;
    for (const auto& e : kv)
        a[e.first] = boost::shared_ptr<ZVBuf>(new ZVBuf(ZVByteRange(e.second)));
    return a;
}

}  // namespace

TEST(ZVMetaInfoTest, WrittenPackageReadsBackWithTheSameFields)
{
    const std::string key = zvtest::pseudoRandom(32, 1);
    const std::string start = zvtest::pseudoRandom(16, 2);
    const std::string pieces = digests(2);
    // 300,000 bytes at 262,144 a piece make two pieces, hence the 40 bytes of digests. Name,
    // attributes and paths contain characters outside ASCII, and one attribute holds a zero byte,
    // so a mistake in encoding or in lengths would show after reading back.
    ZVMetaInfo out("http://tracker.example/announce", "a comment", attrs({{"color", "blue"}, {"bin", std::string("\0\xff", 2)}}),
                   new ZVStreamEncrypter(key.data(), start.data()), L"Pak\u00e9t \u65e5\u672c", 300000, 262144,
                   ZVBuf(pieces.data(), 40), 7);
    // The constructor was given only the total length. Offsets and indexes have to run on from
    // file to file, because the reader works them out anew from the listed lengths and the results
    // are compared below.
    out.m_info.m_files.push_back(boost::shared_ptr<ZVFileDesc>(new ZVFileDesc(L"Pak\u00e9t/a.txt", 100000, 0, 0)));
    out.m_info.m_files.push_back(
        boost::shared_ptr<ZVFileDesc>(new ZVFileDesc(L"Pak\u00e9t/sub/\u00fc.bin", 200000, 100000, 1)));
    const std::string file = encode(out);

    boost::shared_ptr<ZVMetaInfo> in;
    ASSERT_EQ(ZV_OK, parse(file, &in));
    EXPECT_EQ(7u, in->m_version);
    EXPECT_EQ(out.m_announce, in->m_announce);
    EXPECT_EQ(out.m_comment, in->m_comment);
    EXPECT_EQ("Zelvo2.5.1.4", in->m_createdBy);
    EXPECT_EQ(out.m_creationDate, in->m_creationDate);
    // Two zero dates would be equal as well, so the line above does not show that a date was
    // written.
    EXPECT_NE(0u, in->m_creationDate);
    EXPECT_EQ(out.m_info.m_name, in->m_info.m_name);
    EXPECT_EQ(300000u, in->m_info.m_length);
    EXPECT_EQ(262144u, in->m_info.m_pieceLength);
    EXPECT_EQ(pieces, in->m_info.m_pieces.str());
    ASSERT_EQ(2u, in->m_info.m_files.size());
    EXPECT_EQ(L"Pak\u00e9t/sub/\u00fc.bin", in->m_info.m_files.back()->m_path.wstring());
    EXPECT_EQ(100000u, in->m_info.m_files.back()->m_offset);
    EXPECT_EQ(1u, in->m_info.m_files.back()->m_index);
    ASSERT_EQ(2u, in->m_attributes.size());
    EXPECT_EQ(std::string("\0\xff", 2), in->m_attributes["bin"]->str());
    ASSERT_TRUE(in->m_encrypter != nullptr);
    EXPECT_EQ(std::vector<char>(key.begin(), key.end()), in->getKey());
    EXPECT_EQ(std::vector<char>(start.begin(), start.end()), in->m_encStart);
    EXPECT_EQ(100000u, in->getFirstFileLength());

    // The info hash is SHA-1 of the "info" bytes as they stand in the file.
    const std::string span = infoSpan(file);
    // The hash is computed here from the bytes cut out of the file, independently of the loader,
    // which has to hash the bytes it read and not a new encoding of them.
    EXPECT_EQ(sha1Of(span), hashBytes(in->m_info.m_infoHash));
    ASSERT_TRUE(in->m_rawInfo != nullptr);
    EXPECT_EQ(span, in->m_rawInfo->str());
    // Writing it again gives the same file; the key-less form lacks only the key.
    EXPECT_EQ(file, encode(*in));
    // The form without the key also drops the cipher's start value, but its info bytes are the
    // same, so both forms have the same info hash and name the same package.
    ASSERT_TRUE(in->m_noKeyEncoding != nullptr);
    const std::string noKey = in->m_noKeyEncoding->str();
    EXPECT_EQ(std::string::npos, noKey.find("3:key"));
    EXPECT_EQ(std::string::npos, noKey.find("8:encstart"));
    EXPECT_EQ(span, infoSpan(noKey));
}

TEST(ZVMetaInfoTest, RewritingKeepsTheInfoBytes)
{
    // Keys out of order and a name that would encode differently: the raw
    // "info" bytes, and so the hash, survive a read and a write.
    const std::string info =
        bd({{"pieces", bs(digests(3))}, {"piece length", bi(262144)}, {"name", bs("x")}, {"length", bi(600000)}});
    // The keys stand in reverse order, and an encoder that sorts would turn them round and change
    // the hash.
    boost::shared_ptr<ZVMetaInfo> in;
    ASSERT_EQ(ZV_OK, parse(withVersion(info, 7), &in));
    EXPECT_EQ(sha1Of(info), hashBytes(in->m_info.m_infoHash));
    // Attributes lie outside the info dictionary, so one may be added after loading: the file
    // changes, the hash does not.
    in->addAttributes(attrs({{"added", "1"}}));
    boost::shared_ptr<ZVMetaInfo> again;
    ASSERT_EQ(ZV_OK, parse(encode(*in), &again));
    EXPECT_EQ(in->m_info.m_infoHash, again->m_info.m_infoHash);
    EXPECT_EQ(info, again->m_rawInfo->str());
    EXPECT_EQ("1", again->m_attributes["added"]->str());
}

TEST(ZVMetaInfoTest, VersionsDecideHowNamesDecode)
{
    // The single byte 0xe9 is é in ISO-8859-1 but an incomplete sequence in UTF-8. That makes this
    // name tell the two decodings apart and gives the later checks an invalid UTF-8 string.
    const std::string latin1Name = "caf\xe9";          // ISO-8859-1 bytes
    const std::string utf8Name = "caf\xc3\xa9";        // UTF-8 bytes
    const std::string files = bl({bd({{"length", bi(600000)}, {"path", bl({bs(latin1Name), bs("f")})}})});
    const std::string filesUtf8 = bl({bd({{"length", bi(600000)}, {"path", bl({bs(utf8Name), bs("f")})}})});
    const auto multi = [](const std::string& fl, const std::string& infoName) {
        return bd({{"files", fl}, {"name", bs(infoName)}, {"piece length", bi(262144)}, {"pieces", bs(digests(3))}});
    };

    // Version 4 has no top-level name here, so the name comes from the info dictionary. It is read
    // as UTF-8 while the paths of the same file are read as ISO-8859-1.
    boost::shared_ptr<ZVMetaInfo> v4;
    ASSERT_EQ(ZV_OK, parse(bd({{"info", multi(files, utf8Name)}, {"version", bi(4)}}), &v4));
    EXPECT_EQ(L"caf\u00e9", v4->m_info.m_name);   // info name, as UTF-8
    EXPECT_EQ(L"caf\u00e9/f", v4->m_info.m_files.front()->m_path.wstring());

    // In version 6 the top-level name and the paths are both ISO-8859-1, and the name inside the
    // info dictionary, "zelvo", is not used.
    boost::shared_ptr<ZVMetaInfo> v6;
    ASSERT_EQ(ZV_OK, parse(withVersion(multi(files, "zelvo"), 6, latin1Name), &v6));
    EXPECT_EQ(L"caf\u00e9", v6->m_info.m_name);
    EXPECT_EQ(L"caf\u00e9/f", v6->m_info.m_files.front()->m_path.wstring());

    // Version 7 takes the name from the same place as version 6 but reads name and paths as UTF-8.
    boost::shared_ptr<ZVMetaInfo> v7;
    ASSERT_EQ(ZV_OK, parse(withVersion(multi(filesUtf8, "zelvo"), 7, utf8Name), &v7));
    EXPECT_EQ(L"caf\u00e9", v7->m_info.m_name);
    EXPECT_EQ(L"caf\u00e9/f", v7->m_info.m_files.front()->m_path.wstring());
    // Version 7 needs valid UTF-8.
    EXPECT_EQ(ZV_FAILURE, parse(withVersion(multi(files, "zelvo"), 7, utf8Name)));

    // No "version": an ordinary BitTorrent file, version 0, no top-level name
    // needed; names are UTF-8 (with ISO-8859-1 for bytes that are not).
    boost::shared_ptr<ZVMetaInfo> bt;
    ASSERT_EQ(ZV_OK, parse(bd({{"announce", bs("http://t/a")}, {"info", multi(filesUtf8, utf8Name)}}), &bt));
    EXPECT_EQ(0u, bt->m_version);
    EXPECT_EQ(L"caf\u00e9", bt->m_info.m_name);
    EXPECT_EQ(L"caf\u00e9/f", bt->m_info.m_files.front()->m_path.wstring());
    boost::shared_ptr<ZVMetaInfo> btLatin;
    ASSERT_EQ(ZV_OK, parse(bd({{"info", multi(files, latin1Name)}}), &btLatin));
    EXPECT_EQ(L"caf\u00e9/f", btLatin->m_info.m_files.front()->m_path.wstring());
    // Written again it stays without "version", so it reads the same way.
    const std::string rewritten = encode(*bt);
    EXPECT_EQ(std::string::npos, rewritten.find("7:version"));
    boost::shared_ptr<ZVMetaInfo> btAgain;
    ASSERT_EQ(ZV_OK, parse(rewritten, &btAgain));
    EXPECT_EQ(0u, btAgain->m_version);
    EXPECT_EQ(bt->m_info.m_infoHash, btAgain->m_info.m_infoHash);

    // Versions 5 and up need the top-level name; above the maximum is refused.
    EXPECT_EQ(ZV_FAILURE, parse(bd({{"info", singleInfo()}, {"version", bi(5)}})));
    // These three get a code of their own, apart from ordinary parse failures. The limit is the
    // caller's: version 7 loads under the default of 7 and is refused under 6. A negative version
    // must be neither taken for 0, which would mean an ordinary torrent, nor wrapped to a large
    // number.
    EXPECT_EQ(ZV_ERR_METAINFO_VERSION, parse(withVersion(singleInfo(), 8)));
    EXPECT_EQ(ZV_ERR_METAINFO_VERSION, parse(withVersion(singleInfo(), 7), nullptr, false, 6));
    EXPECT_EQ(ZV_ERR_METAINFO_VERSION, parse(withVersion(singleInfo(), -1)));
}

TEST(ZVMetaInfoTest, PieceLengthAndCountMustFitTheLength)
{
    // The three values vary independently, so each case can miss a single condition.
    const auto single = [](long long length, long long pieceLength, int n) {
        return withVersion(
            bd({{"length", bi(length)}, {"name", bs("zelvo")}, {"piece length", bi(pieceLength)}, {"pieces", bs(digests(n))}}),
            7);
    };
    struct Case {
        long long length;
        long long pieceLength;
        int digests;
        ZVResult want;
    };
    // Three digests at 262,144 bytes allow 524,288 to 786,432 bytes, both ends included: one byte
    // less or one byte more is refused. A piece length of 4,194,304 passes and one byte more does
    // not, though a single digest would still cover that file. The rows with 0 keep an empty
    // piece, an empty package and a missing digest list from reaching the piece arithmetic.
    const Case cases[] = {
        {524288, 262144, 3, ZV_OK},
        {786432, 262144, 3, ZV_OK},
        {600000, 262144, 3, ZV_OK},
        {524287, 262144, 3, ZV_FAILURE},
        {786433, 262144, 3, ZV_FAILURE},
        {4194304, 4194304, 1, ZV_OK},
        {4194305, 4194305, 1, ZV_FAILURE},
        {10, 0, 1, ZV_FAILURE},
        {0, 262144, 1, ZV_FAILURE},
        {10, 262144, 0, ZV_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.pieceLength) + "/" + std::to_string(c.digests));
        EXPECT_EQ(c.want, parse(single(c.length, c.pieceLength, c.digests)));
    }
    // A "pieces" with a ragged tail is no list of digests.
    EXPECT_EQ(ZV_FAILURE, parse(withVersion(bd({{"length", bi(600000)}, {"name", bs("zelvo")},
                                                {"piece length", bi(262144)}, {"pieces", bs(digests(3) + "abc")}}),
                                            7)));
}

// A path listed twice, or as a file and as a folder of another, cannot be laid
// out on disk: refused at load with its own code rather than stalling later.
TEST(ZVMetaInfoTest, RefusesFileListsThatNameOnePathTwice)
{
    // Builds a package from paths written with slashes. Each file has 200,000 bytes, so a case has
    // to list three of them to reach the 600,000 bytes that fit the three digests; otherwise it
    // would fail for its length and not for its paths.
    const auto multi = [](std::initializer_list<std::string> paths) {
        std::string files = "l";
        for (const std::string& p : paths) {
            std::string path = "l";
            size_t from = 0;
            // Cuts the path into its components: "d/a/b" gives d with the next start at 2, a with
            // the next start at 4, and then b, where no slash is left and the loop ends.
            for (size_t slash = p.find('/'); ; slash = p.find('/', from)) {
                path += bs(p.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
                if (slash == std::string::npos)
                    break;
                from = slash + 1;
            }
            files += bd({{"length", bi(200000)}, {"path", path + "e"}});
        }
        files += "e";
        return withVersion(
            bd({{"files", files}, {"name", bs("zelvo")}, {"piece length", bi(262144)}, {"pieces", bs(digests(3))}}), 7);
    };
    struct Case {
        std::string file;
        ZVResult want;
    };
    // A file and a folder of the same name clash in either order, whether the file is listed first
    // or last. "d/ab" and "d/a" do not: one only begins with the text of the other, so the
    // comparison has to go by whole components.
    const Case cases[] = {
        {multi({"d/a", "d/b", "e/a"}), ZV_OK},
        {multi({"d/a", "d/b", "d/a"}), ZV_ERR_DUPLICATE_PATH},
        {multi({"a", "b", "a"}), ZV_ERR_DUPLICATE_PATH},
        {multi({"d", "d/a", "x"}), ZV_ERR_DUPLICATE_PATH},
        {multi({"d/a/b", "x", "d/a"}), ZV_ERR_DUPLICATE_PATH},
        {multi({"d/ab", "d/a", "x"}), ZV_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(c.want, parse(c.file));
    }
}

// A million listed files would build a tree of hundreds of megabytes: the
// load stops at its element budget, long before.
TEST(ZVMetaInfoTest, RefusesAHugeFileListBeforeBuildingIt)
{
    // One entry costs six elements: the dictionary, its two keys, the number, the path list and
    // the string in it. So an eighth of the budget in entries uses about three quarters of it,
    // while one entry more than a sixth is sure to exceed it.
    const std::string entry = bd({{"length", bi(1)}, {"path", bl({bs("f")})}});
    const auto listOf = [&](size_t n) {
        std::string files = "l";
        files.reserve(n * entry.size() + 2);
        for (size_t i = 0; i < n; ++i)
            files += entry;
        return files + "e";
    };
    const auto file = [&](size_t n) {
        return withVersion(bd({{"files", listOf(n)}, {"name", bs("zelvo")}, {"piece length", bi(262144)},
                               {"pieces", bs(digests(1))}}),
                           7);
    };
    // Each file is one byte of the same name, so a list within the budget
    // fails only on its duplicates; one past it fails before looking.
    EXPECT_EQ(ZV_ERR_DUPLICATE_PATH, parse(file(ZV_METAINFO_MAX_ELEMENTS / 8)));
    EXPECT_EQ(ZV_FAILURE, parse(file(ZV_METAINFO_MAX_ELEMENTS / 6 + 1)));
}

TEST(ZVMetaInfoTest, ZeroLengthFilesTakeNoIndex)
{
    const auto info = [](const std::string& files) {
        return bd({{"files", files}, {"name", bs("zelvo")}, {"piece length", bi(262144)}, {"pieces", bs(digests(3))}});
    };
    // The empty file stands between two others, so a wrong count would show in the index or offset
    // of the file after it.
    const std::string threeFiles = bl({bd({{"length", bi(100000)}, {"path", bl({bs("d"), bs("a")})}}),
                                       bd({{"length", bi(0)}, {"path", bl({bs("d"), bs("empty")})}}),
                                       bd({{"length", bi(500000)}, {"path", bl({bs("d"), bs("b")})}})});
    boost::shared_ptr<ZVMetaInfo> mi;
    ASSERT_EQ(ZV_OK, parse(withVersion(info(threeFiles), 7), &mi));
    // The empty file is left out of the list. Its successor gets index 1 and offset 100,000, as if
    // the two were neighbours, and the total stays 600,000.
    ASSERT_EQ(2u, mi->m_info.m_files.size());
    EXPECT_EQ(L"d/b", mi->m_info.m_files.back()->m_path.wstring());
    EXPECT_EQ(1u, mi->m_info.m_files.back()->m_index);
    EXPECT_EQ(100000u, mi->m_info.m_files.back()->m_offset);
    EXPECT_EQ(600000u, mi->m_info.m_length);

    // Once the empty files are left out nothing remains, and a package without content is refused.
    const std::string allEmpty = bl({bd({{"length", bi(0)}, {"path", bl({bs("a")})}})});
    EXPECT_EQ(ZV_FAILURE, parse(withVersion(info(allEmpty), 7)));
}

// Every way a package could name a file outside its destination folder, and
// the malformed numbers that would corrupt offsets, with the code each gives.
TEST(ZVMetaInfoTest, RefusesPathsAndLengthsThatEscapeOrOverflow)
{
    const auto multi = [](const std::string& files) {
        return withVersion(
            bd({{"files", files}, {"name", bs("zelvo")}, {"piece length", bi(262144)}, {"pieces", bs(digests(3))}}), 7);
    };
    // Takes the components as they are, without splitting, so a slash, a zero byte or an empty
    // string inside one of them reaches the loader.
    const auto onePath = [&](std::initializer_list<std::string> comps) {
        std::string path = "l";
        for (const std::string& c : comps)
            path += bs(c);
        path += "e";
        return multi(bl({bd({{"length", bi(600000)}, {"path", path}})}));
    };
    struct Case {
        const char* what;
        std::string file;
        ZVResult want;
    };
    // Bad paths give ZV_ERR_BAD_FILENAME, malformed structure or numbers ZV_FAILURE. The lengths
    // are picked so that the sum alone would look right: -1 and 600,001 add up to 600,000, and the
    // three large ones add up to 2^64 + 600,000, which wraps to 600,000 in 64 bits. The name
    // "..\0" would become ".." if it were cut at the zero byte. Backslashes count as separators,
    // so they are refused inside a component. A single name may contain a folder, but no step
    // upwards.
    const Case cases[] = {
        {"plain path", onePath({"dir", "file"}), ZV_OK},
        {"empty component", onePath({"dir", "", "file"}), ZV_ERR_BAD_FILENAME},
        {"absolute path", onePath({"", "etc", "passwd"}), ZV_ERR_BAD_FILENAME},
        {"dot", onePath({".", "file"}), ZV_ERR_BAD_FILENAME},
        {"dot dot", onePath({"dir", "..", "..", "file"}), ZV_ERR_BAD_FILENAME},
        {"slash inside", onePath({"dir/../../x"}), ZV_ERR_BAD_FILENAME},
        {"backslash inside", onePath({"dir\\..\\x"}), ZV_ERR_BAD_FILENAME},
        {"lone backslash", onePath({"\\", "a"}), ZV_ERR_BAD_FILENAME},
        {"zero byte", onePath({std::string("..\0", 3)}), ZV_ERR_BAD_FILENAME},
        {"zero inside", onePath({std::string("a\0b", 3)}), ZV_ERR_BAD_FILENAME},
        {"no components", multi(bl({bd({{"length", bi(600000)}, {"path", "le"}})})), ZV_FAILURE},
        {"component not a string", multi(bl({bd({{"length", bi(600000)}, {"path", bl({bi(1)})}})})), ZV_FAILURE},
        {"negative file length",
         multi(bl({bd({{"length", bi(-1)}, {"path", bl({bs("a")})}}), bd({{"length", bi(600001)}, {"path", bl({bs("b")})}})})),
         ZV_FAILURE},
        {"total overflows",
         multi(bl({bd({{"length", bi(9223372036854775807LL)}, {"path", bl({bs("a")})}}),
                   bd({{"length", bi(9223372036854775807LL)}, {"path", bl({bs("b")})}}),
                   bd({{"length", bi(600002)}, {"path", bl({bs("c")})}})})),
         ZV_FAILURE},
        {"negative single length", withVersion(singleInfo(-600000), 7), ZV_FAILURE},
        {"single name dot dot", withVersion(singleInfo(), 7, ".."), ZV_ERR_BAD_FILENAME},
        {"single name with slash", withVersion(singleInfo(), 7, "../x"), ZV_ERR_BAD_FILENAME},
        {"single name absolute", withVersion(singleInfo(), 7, "/etc/passwd"), ZV_ERR_BAD_FILENAME},
        {"single name empty", withVersion(singleInfo(), 7, ""), ZV_ERR_BAD_FILENAME},
        {"single name with a folder inside", withVersion(singleInfo(), 7, "Report 2024/25.pdf"), ZV_OK},
        {"single name climbing in the middle", withVersion(singleInfo(), 7, "a/../../b"), ZV_ERR_BAD_FILENAME},
        {"single name climbing with backslashes", withVersion(singleInfo(), 7, "..\\x"), ZV_ERR_BAD_FILENAME},
        {"single name dot", withVersion(singleInfo(), 7, "."), ZV_ERR_BAD_FILENAME},
        {"single name with zero", withVersion(singleInfo(), 7, std::string("a\0b", 3)), ZV_ERR_BAD_FILENAME},
        {"torrent name escaping", bd({{"info", singleInfo(600000, "../../x")}}), ZV_ERR_BAD_FILENAME},
    };
    zvtest::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.want, parse(c.file));
        // The file reader gives the same codes, ZV_FAILURE as a parse error.
        zvtest::writeFile(dir / "p.zelvo", c.file);
        boost::shared_ptr<ZVMetaInfo> mi;
        EXPECT_EQ(c.want == ZV_FAILURE ? ZV_ERR_PARSING_CONTENT : c.want,
                  ZVMetaInfo::createFromFile((dir / "p.zelvo").wstring(), &mi));
    }

    // This node's own local package file names its sources by full path.
    boost::shared_ptr<ZVMetaInfo> local;
    // With the last flag set, the paths refused above are accepted: the empty first component
    // becomes the leading slash of a full path. Only a package file this node wrote for itself may
    // be loaded this way.
    ASSERT_EQ(ZV_OK, parse(onePath({"", "home", "me", "file"}), &local, true));
    EXPECT_EQ(L"/home/me/file", local->m_info.m_files.front()->m_path.wstring());
    // The backslash component is turned into a slash and then joined to the next with another one,
    // which gives two in front.
    ASSERT_EQ(ZV_OK, parse(onePath({"\\", "a"}), &local, true));
    EXPECT_EQ(L"//a", local->m_info.m_files.front()->m_path.wstring());
    ASSERT_EQ(ZV_OK, parse(withVersion(singleInfo(), 7, "/home/me/file"), &local, true));
    EXPECT_EQ(L"/home/me/file", local->m_info.m_name);
}

TEST(ZVMetaInfoTest, RefusesMalformedFiles)
{
    const std::string good = withVersion(singleInfo(), 7);
    // The sound file has to load first; otherwise the refusals below could come from the shared
    // builder functions and not from the fault each case adds.
    ASSERT_EQ(ZV_OK, parse(good));
    struct Case {
        const char* what;
        std::string file;
    };
    // Some of these get past the bencode parser and have to be caught by the loader itself. The
    // parser ignores bytes after the first element, so the loader must see that the whole input
    // was used. The parser also accepts a repeated key and keeps its first value, yet a second
    // "info" is refused, since it would be unclear which of the two the hash belongs to.
    const Case cases[] = {
        {"not a dictionary", bl({good})},
        {"trailing bytes", good + "x"},
        {"second dictionary", good + good},
        {"attribute not a string", bd({{"attributes", bd({{"a", bi(1)}})}, {"info", singleInfo()}, {"name", bs("p")}, {"version", bi(7)}})},
        {"attribute named info", bd({{"attributes", bd({{"info", bs("x")}})}, {"info", singleInfo()}, {"name", bs("p")}, {"version", bi(7)}})},
        {"info twice", bd({{"info", singleInfo()}, {"info", singleInfo()}, {"name", bs("p")}, {"version", bi(7)}})},
        {"info not a dictionary", bd({{"info", bs("x")}, {"name", bs("p")}, {"version", bi(7)}})},
        {"no info", bd({{"name", bs("p")}, {"version", bi(7)}})},
        {"files entry not a dictionary", withVersion(bd({{"files", bl({bi(3)})}, {"name", bs("zelvo")}, {"piece length", bi(262144)}, {"pieces", bs(digests(3))}}), 7)},
        {"empty", ""},
        {"garbage", "hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ZV_FAILURE, parse(c.file));
    }
    zvtest::ScratchDir dir;
    zvtest::writeFile(dir / "empty", "");
    boost::shared_ptr<ZVMetaInfo> mi;
    // An empty file on disk gives the plain ZV_FAILURE, not the parse error that other malformed
    // content gets from this reader. A file that cannot be opened gives no code at all but an
    // exception, so callers have to handle both.
    EXPECT_EQ(ZV_FAILURE, ZVMetaInfo::createFromFile((dir / "empty").wstring(), &mi));
    EXPECT_THROW(ZVMetaInfo::createFromFile((dir / "missing").wstring(), &mi), ZVResultException);
    EXPECT_TRUE(mi == nullptr);
}

TEST(ZVMetaInfoTest, CipherAndKeyCheck)
{
    const std::string key = zvtest::pseudoRandom(32, 3);
    const std::string start = zvtest::pseudoRandom(16, 4);
    // The keys are written in sorted order, and attributes is an already encoded dictionary, "de"
    // being an empty one.
    const auto file = [&](const std::string& k, const std::string& s, const std::string& attributes) {
        return bd({{"attributes", attributes}, {"encstart", bs(s)}, {"info", singleInfo()}, {"key", bs(k)},
                   {"name", bs("p")}, {"version", bi(7)}});
    };
    boost::shared_ptr<ZVMetaInfo> mi;
    // A start value of 15 bytes does not stop the load. The package comes back without a cipher
    // and with the start value dropped, so getKey() is empty although the file had a key, and
    // checkKey() gives a result different from a wrong key.
    ASSERT_EQ(ZV_OK, parse(file(key, start.substr(0, 15), "de"), &mi));
    EXPECT_TRUE(mi->m_encrypter == nullptr);
    EXPECT_TRUE(mi->m_encStart.empty());
    EXPECT_EQ(-10400, static_cast<int>(mi->checkKey(nullptr)));
    EXPECT_TRUE(mi->getKey().empty());
    // With the key one byte short the start value is kept but there is still no cipher, so
    // m_encStart alone does not tell whether the package can be decrypted.
    ASSERT_EQ(ZV_OK, parse(file(key.substr(0, 31), start, "de"), &mi));
    EXPECT_TRUE(mi->m_encrypter == nullptr);
    EXPECT_EQ(16u, mi->m_encStart.size());

    ASSERT_EQ(ZV_OK, parse(file(key, start, "de"), &mi));
    ASSERT_TRUE(mi->m_encrypter != nullptr);
    // Key and start value are complete, but the attribute to check them against is absent, and
    // that counts as a wrong key.
    EXPECT_EQ(ZV_ERR_WRONG_KEY, mi->checkKey(nullptr));

    // The key check as the packager makes it.
    ZVStreamEncrypter right(key.data(), start.data());
    // The known plaintext is encrypted in place, without the password step and at a fixed offset
    // of the cipher stream. Writer and checker have to use the same offset, because the cipher's
    // output depends on the position.
    std::string blob(ZV_KEYCHECK_PLAINTEXT, ZV_KEYCHECK_SIZE);
    right.encryptNoPwd(&blob[0], blob.size(), ZV_KEYCHECK_OFFSET);
    ASSERT_EQ(ZV_OK, parse(file(key, start, bd({{ZV_KEYCHECK_ATTRIBUTE, bs(blob)}})), &mi));
    // Null tests the key stored in the package itself; a pointer tests the cipher that is passed
    // in instead.
    EXPECT_EQ(ZV_OK, mi->checkKey(nullptr));
    EXPECT_EQ(ZV_OK, mi->checkKey(&right));
    // A password does not change the key check.
    const std::vector<char> pwd = ZVStreamEncrypter_hashPassword("pw");
    right.setPasswordHash(pwd.data());
    EXPECT_EQ(ZV_OK, mi->checkKey(&right));
    // Only the key differs, the start value is the same, so the refusal is due to the key.
    ZVStreamEncrypter wrong(zvtest::pseudoRandom(32, 5).data(), start.data());
    EXPECT_EQ(ZV_ERR_WRONG_KEY, mi->checkKey(&wrong));
    // A check value cut to 31 bytes is refused even with the right key, and not compared over the
    // bytes that are left.
    ASSERT_EQ(ZV_OK, parse(file(key, start, bd({{ZV_KEYCHECK_ATTRIBUTE, bs(blob.substr(0, 31))}})), &mi));
    EXPECT_EQ(ZV_ERR_WRONG_KEY, mi->checkKey(nullptr));
}

TEST(ZVMetaInfoTest, MailReadyBase64)
{
    zvtest::ScratchDir dir;
    const std::string small = withVersion(singleInfo(), 7);
    zvtest::writeFile(dir / "small.zelvo", small);
    std::string b64;
    bool compressed = true;
    ZVTorrentHash hash;
    std::wstring name;
    ASSERT_EQ(ZV_OK, ZVMetaInfo::readToB64((dir / "small.zelvo").wstring(), true, ZVMetaInfo::Attributes(), &b64,
                                           &compressed, hash, &name));
    // Random content barely compresses; the gzip member is kept only when it
    // is shorter than the encoding itself.
    boost::shared_ptr<ZVMetaInfo> back;
    // The expected outcome is worked out here by encoding and compressing the same package,
    // because it is not known beforehand which form of so small a file is shorter. Whichever it
    // is, the flag and the decoded text have to agree with it.
    ASSERT_EQ(ZV_OK, ZVMetaInfo::createFromFile((dir / "small.zelvo").wstring(), &back));
    ZVBuf encoding;
    back->bencode(&encoding);
    const boost::shared_ptr<ZVBuf> gzSmall = ZVZStream_deflate(ZVByteRange(encoding), 9, true);
    ASSERT_TRUE(gzSmall != nullptr);
    EXPECT_EQ(gzSmall->length < encoding.length, compressed);
    const std::vector<char> text = ZVBase64::Decode(b64);
    EXPECT_EQ(compressed ? gzSmall->str() : encoding.str(), std::string(text.begin(), text.end()));
    // 3,000 random bytes do not shrink and outweigh the rest of the file, so the plain encoding is
    // used although compression was asked for. A reader of the text therefore has to go by the
    // returned flag, not by what it requested.
    const std::string random = zvtest::pseudoRandom(3000, 12);
    zvtest::writeFile(dir / "random.zelvo", bd({{"comment", bs(random)}, {"info", singleInfo()}, {"name", bs("pkg")},
                                                {"version", bi(7)}}));
    ASSERT_EQ(ZV_OK, ZVMetaInfo::readToB64((dir / "random.zelvo").wstring(), true, ZVMetaInfo::Attributes(), &b64,
                                           &compressed, hash, &name));
    EXPECT_FALSE(compressed);
    const std::vector<char> plain = ZVBase64::Decode(b64);
    ASSERT_EQ(ZV_OK, parse(std::string(plain.begin(), plain.end()), &back));
    EXPECT_EQ(random, back->m_comment);
    EXPECT_EQ(back->m_info.m_infoHash, hash);
    EXPECT_EQ(L"pkg", name);
    // The text is broken into lines ending in CRLF, as mail bodies need, and the decoder used
    // above has to skip those breaks.
    EXPECT_NE(std::string::npos, b64.find("\r\n"));

    // A repetitive comment compresses; the name comes from "packageName".
    const std::string big = bd({{"comment", bs(std::string(5000, 'z'))}, {"info", singleInfo()}, {"name", bs("pkg")},
                                {"version", bi(7)}});
    zvtest::writeFile(dir / "big.zelvo", big);
    // The attribute passed in takes precedence over the top-level name "pkg" for the returned
    // name, and it is also written into the encoded package, as the check after inflating shows.
    ASSERT_EQ(ZV_OK, ZVMetaInfo::readToB64((dir / "big.zelvo").wstring(), true,
                                           attrs({{"packageName", "Ferien \xc3\xa9t\xc3\xa9"}}), &b64, &compressed, hash,
                                           &name));
    EXPECT_TRUE(compressed);
    EXPECT_EQ(L"Ferien \u00e9t\u00e9", name);
    const std::vector<char> gz = ZVBase64::Decode(b64);
    ZVZStream z;
    const boost::shared_ptr<ZVBuf> inflated = z.inflate(gz.data(), static_cast<unsigned>(gz.size()));
    ASSERT_TRUE(inflated != nullptr);
    ASSERT_EQ(ZV_OK, parse(inflated->str(), &back));
    EXPECT_EQ("Ferien \xc3\xa9t\xc3\xa9", back->m_attributes["packageName"]->str());
    EXPECT_EQ(std::string(5000, 'z'), back->m_comment);

    // Without compression the text is the encoding itself.
    ASSERT_EQ(ZV_OK, ZVMetaInfo::readToB64((dir / "big.zelvo").wstring(), false, ZVMetaInfo::Attributes(), &b64,
                                           &compressed, hash, nullptr));
    // The call before left the flag true, so this also shows that it is set on each call and not
    // only when compression happens. The null for the name shows that this output may be omitted.
    EXPECT_FALSE(compressed);
    const std::vector<char> raw = ZVBase64::Decode(b64);
    ASSERT_EQ(ZV_OK, parse(std::string(raw.begin(), raw.end()), &back));
    EXPECT_EQ(std::string(5000, 'z'), back->m_comment);
    EXPECT_THROW(ZVMetaInfo::readToB64((dir / "missing").wstring(), false, ZVMetaInfo::Attributes(), &b64, &compressed,
                                       hash, nullptr),
                 ZVResultException);
}

}  // namespace ZV_UNIT_ID
