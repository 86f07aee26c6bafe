/*
 * Exercises the ZVLOG_ macros and the ZVLog_ switches and checks the lines that reach real files
 * and captured standard output. The switches and the open log file belong to the whole process, so
 * ZVLogFixture resets them before and after a test and gives it a directory of its own. A test
 * names the files with useFiles, logs, gets the lines out of the buffer with an error line, a
 * flush or ZVLog_endApp, and then reads them back through fileLines and messagesOf. The tests at
 * the end log from several threads with payloads that make a torn line show.
 */
#include "ZVLog.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

namespace ZV_UNIT_ID {

namespace fs = boost::filesystem;

// A private log directory per test, the log switches back at their start-up
// values after each test, and readers for the written files.
namespace {

// Groups: 1 day, 2 HHMMSS, 3 milliseconds, 4 thread, 5 level, 6 function, 7 message.
static const std::string LINE_PATTERN =
    "(\\d{2})T(\\d{6})\\.(\\d{3}) Thr\\((0x[0-9a-f]+)\\) ([EWID]):(\\S+) (.*)";

// Compiled once, on first use. Callers use regex_match, so a line has to fit from end to end; the
// function name stops at the first space and the message takes the rest, which may be empty.
inline const boost::regex& lineRegex()
{
    static const boost::regex re(LINE_PATTERN);
    return re;
}

// Binary mode keeps "\r\n" as written. A file that cannot be opened reads as an empty string, so
// an empty result does not prove that the file exists.
inline std::string readFile(const boost::filesystem::path& p)
{
    std::ifstream in(p.string(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const boost::filesystem::path& p, const std::string& bytes)
{
    std::ofstream out(p.string(), std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Counts matches that do not overlap. what must not be empty, or the search would find it at the
// same place for ever.
inline size_t countOf(const std::string& s, const std::string& what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size()))
        ++n;
    return n;
}

// Lines of a log file without their "\r\n"; a ragged end stays as it is so
// the caller's checks see it.
inline std::vector<std::string> fileLines(const boost::filesystem::path& p)
{
    const std::string all = readFile(p);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at = all.find("\r\n"); at != std::string::npos; at = all.find("\r\n", start)) {
        lines.push_back(all.substr(start, at - start));
        // Skips the two bytes of the line end. "a\r\nb" gives "a" and "b", while "a\r\n" gives
        // just "a", since start then equals the size.
        start = at + 2;
    }
    if (start < all.size())
        lines.push_back(all.substr(start));
    return lines;
}

inline std::vector<std::string> messagesOf(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        boost::smatch m;
        // A line that does not fit still yields an entry, so the count stays right and the
        // comparison shows the bad text.
        out.push_back(boost::regex_match(line, m, lineRegex()) ? m[7].str() : "<bad line> " + line);
    }
    return out;
}

inline std::string dayOfMonthNow()
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02u",
                  static_cast<unsigned>(
                      boost::posix_time::microsec_clock::local_time().date().day()));
    return buf;
}

class ZVLogFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("zvlog-%%%%-%%%%-%%%%");
        boost::filesystem::create_directories(m_dir);
        restoreDefaults();
        // Tests look at files; keep the console quiet unless a test asks.
        ZVLog_logToStdout(false);
    }

    void TearDown() override
    {
        // The log file is closed before its directory goes, and remove_all reports through ec, so
        // a leftover file cannot throw out of the teardown.
        ZVLog_endApp();
        restoreDefaults();
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_dir, ec);
    }

    static void restoreDefaults()
    {
        ZVLog_endApp();
        // The flags are error, warn, debug and info in this order: debug alone is off.
        ZVLog_logLevels(true, true, false, true);
        ZVLog_logToStdout(true);
        ZVLog_enableFlush(false);
        ZVLog_replaceNonprintables(false);
        ZVLog_enableShortMessages(true);
        ZVLog_setLogFileMax(100000);
    }

    void useFiles(unsigned int maxBytes, bool keep)
    {
        // The directory comes first, since the names given next are placed in it. maxBytes is the
        // size that brings a rotation; keep appends to an existing main file, where false moves it
        // to the previous name.
        ZVLog_initApp(m_dir);
        ZVLog_logToFiles(L"zelvo.log", L"zelvo.prev.log", maxBytes, keep);
    }

    boost::filesystem::path mainPath() const { return m_dir / "zelvo.log"; }
    boost::filesystem::path prevPath() const { return m_dir / "zelvo.prev.log"; }

    int countFiles() const
    {
        int n = 0;
        for (boost::filesystem::directory_iterator it(m_dir), end; it != end; ++it)
            ++n;
        return n;
    }

    boost::filesystem::path m_dir;
};

} // namespace

TEST_F(ZVLogFixture, LinesHaveTimeThreadLevelFunctionAndMessage)
{
    useFiles(1000000, false);
    ZVLog_logLevels(true, true, true, true);
    ZVLOG_ERROR("error %d", 1);
    ZVLOG_WARN("warn %s", "two");
    ZVLOG_INFO("info %c", '3');
    ZVLOG_DEBUG("debug %05.2f", 4.5);
    ZVLog_flushNow();
    const std::string day = dayOfMonthNow();

    const std::vector<std::string> lines = fileLines(mainPath());
    // The debug switch is on, so the flush announces itself as a fifth line.
    ASSERT_EQ(5u, lines.size());
    const char levels[] = {'E', 'W', 'I', 'D', 'D'};
    const char* messages[] = {"error 1", "warn two", "info 3", "debug 04.50", "Flushing the log files"};
    const char* functions[] = {"TestBody", "TestBody", "TestBody", "TestBody", "ZVLog_flushNow"};
    std::string firstThread;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        boost::smatch m;
        ASSERT_TRUE(boost::regex_match(lines[i], m, lineRegex()));
        // The second half lets the check pass if midnight goes by after day was taken.
        EXPECT_TRUE(m[1] == day || dayOfMonthNow() != day) << "day of the month";
        EXPECT_LT(std::stoi(m[2].str().substr(0, 2)), 24);
        EXPECT_LT(std::stoi(m[2].str().substr(2, 2)), 60);
        EXPECT_LT(std::stoi(m[2].str().substr(4, 2)), 61);
        if (i == 0)
            firstThread = m[4];
        EXPECT_EQ(firstThread, m[4].str());
        EXPECT_EQ(std::string(1, levels[i]), m[5].str());
        EXPECT_EQ(functions[i], m[6].str());
        EXPECT_EQ(messages[i], m[7].str());
    }
    // Every line ends "\r\n" in the file.
    EXPECT_EQ(lines.size(), countOf(readFile(mainPath()), "\r\n"));
}

TEST_F(ZVLogFixture, SwitchedOffLevelsFormatNothing)
{
    useFiles(1000000, false);
    // Counts evaluated arguments and numbers the messages at once: with warn and info on it
    // reaches 2, and after the switch error and debug take it to 4.
    int formatted = 0;
    // Arguments are evaluated only when the level is on.
    ZVLog_logLevels(false, true, false, true); // error, warn, debug, info
    ZVLOG_ERROR("e %d", ++formatted);
    ZVLOG_DEBUG("d %d", ++formatted);
    ZVLOG_WARN("w %d", ++formatted);
    ZVLOG_INFO("i %d", ++formatted);
    EXPECT_EQ(2, formatted);
    ZVLog_logLevels(true, false, true, false);
    ZVLOG_ERROR("e %d", ++formatted);
    ZVLOG_DEBUG("d %d", ++formatted);
    ZVLOG_WARN("w %d", ++formatted);
    ZVLOG_INFO("i %d", ++formatted);
    EXPECT_EQ(4, formatted);
    ZVLog_endApp();
    const std::vector<std::string> msgs = messagesOf(fileLines(mainPath()));
    EXPECT_EQ((std::vector<std::string>{"w 1", "i 2", "e 3", "d 4"}), msgs);
}

TEST_F(ZVLogFixture, DefaultsAreStdoutOnlyWithoutDebug)
{
    restoreDefaults();
    testing::internal::CaptureStdout();
    ZVLOG_INFO("to the console %d", 7);
    ZVLOG_DEBUG("hidden");
    ZVLog_flushNow();
    const std::string out = testing::internal::GetCapturedStdout();
    boost::smatch m;
    // The console line ends in a bare line feed. In Boost.Regex '.' matches a line feed too, so an
    // unexpected second line could still fit here; comparing the message exactly is what catches
    // it.
    ASSERT_TRUE(boost::regex_match(out, m, boost::regex(LINE_PATTERN + "\n")));
    EXPECT_EQ("I", m[5].str());
    EXPECT_EQ("to the console 7", m[7].str());

    // With standard output off and no file, the line goes nowhere.
    ZVLog_logToStdout(false);
    testing::internal::CaptureStdout();
    ZVLOG_ERROR("dropped");
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST_F(ZVLogFixture, NonprintablesAreReplacedOnStdoutOnly)
{
    useFiles(1000000, false);
    ZVLog_logToStdout(true);
    ZVLog_replaceNonprintables(true);
    testing::internal::CaptureStdout();
    // The literal is split after \x01 because a hex escape takes as many hex digits as follow, and
    // the d would join it. Tab, carriage return and 0x01 become dots on the console, while the
    // line feed and the UTF-8 bytes C3 A9 stay.
    ZVLOG_ERROR("a\tb\rc\x01" "d \xc3\xa9t\xc3\xa9 e\nf");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GE(out.size(), 1u);
    EXPECT_NE(std::string::npos, out.find(":TestBody a.b.c.d \xc3\xa9t\xc3\xa9 e\nf\n"));
    const std::string file = readFile(mainPath());
    EXPECT_NE(std::string::npos, file.find(":TestBody a\tb\rc\x01" "d \xc3\xa9t\xc3\xa9 e\nf\r\n"));

    ZVLog_replaceNonprintables(false);
    testing::internal::CaptureStdout();
    ZVLOG_ERROR("x\ty");
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("x\ty\n"));
}

// A program's own lines on stdout (the peer tool's result lines) never land
// inside a record that another thread writes there.
TEST_F(ZVLogFixture, RecordsOnStdoutStayWholeBesideOtherPrints)
{
    ZVLog_logToStdout(true);
    const int count = 20000;
    testing::internal::CaptureStdout();
    std::thread logger([] {
        for (int i = 0; i < count; ++i)
            ZVLOG_ERROR("record %d", i);
    });
    for (int i = 0; i < count; ++i)
        std::printf("done %d\n", i);
    // Joined before the flush, so that the last records are in the stream when the capture is
    // read.
    logger.join();
    std::fflush(stdout);
    std::istringstream out(testing::internal::GetCapturedStdout());
    int records = 0, prints = 0;
    for (std::string line; std::getline(out, line);) {
        boost::smatch m;
        // The pattern's message group accepts whatever follows, so a print landing inside a record
        // could still match; looking for "done" in the message finds it.
        if (boost::regex_match(line, m, lineRegex()) && m[7].str().rfind("record ", 0) == 0 &&
            m[7].str().find("done") == std::string::npos)
            ++records;
        else if (boost::regex_match(line, boost::regex("done \\d+")))
            ++prints;
        else
            ADD_FAILURE() << "a mixed line: " << line;
    }
    EXPECT_EQ(count, records);
    EXPECT_EQ(count, prints);
}

TEST_F(ZVLogFixture, ErrorLinesAreFlushedAtOnce)
{
    useFiles(1000000, false);
    ZVLOG_INFO("buffered");
    EXPECT_EQ("", readFile(mainPath()));
    ZVLOG_ERROR("urgent");
    // Flushing the error line also pushes out the one before it.
    EXPECT_EQ((std::vector<std::string>{"buffered", "urgent"}),
              messagesOf(fileLines(mainPath())));

    ZVLog_enableFlush(true);
    ZVLOG_INFO("flushed by switch");
    EXPECT_EQ(3u, fileLines(mainPath()).size());
    ZVLog_enableFlush(false);
    ZVLOG_WARN("waits for flushNow");
    EXPECT_EQ(3u, fileLines(mainPath()).size());
    ZVLog_flushNow();
    EXPECT_EQ(4u, fileLines(mainPath()).size());
}

TEST_F(ZVLogFixture, RotatesAfterTheLineThatReachesTheLimit)
{
    const unsigned int limit = 400;
    useFiles(limit, false);
    // With each line flushed, file_size shows it at once, which the loop below needs to see the
    // drop to zero.
    ZVLog_enableFlush(true);
    int n = 0;
    // Write until the first rotation: the main file shrinks back to empty.
    uintmax_t size = 0;
    for (; n < 100; ++n) {
        ZVLOG_INFO("line %03d padding padding padding", n);
        const uintmax_t now = fs::file_size(mainPath());
        if (now < size)
            break;
        size = now;
    }
    ASSERT_LT(n, 100) << "never rotated";
    EXPECT_EQ(0u, fs::file_size(mainPath()));
    const std::vector<std::string> prev = fileLines(prevPath());
    ASSERT_FALSE(prev.empty());
    EXPECT_EQ(n + 1, static_cast<int>(prev.size()));
    char last[64];
    std::snprintf(last, sizeof last, "line %03d padding padding padding", n);
    EXPECT_EQ(last, messagesOf(prev).back());
    const uintmax_t prevSize = fs::file_size(prevPath());
    EXPECT_GE(prevSize, limit);
    // Taking off the last line and its two end bytes must bring the size below the limit, which
    // shows that the line before it had not yet reached it.
    EXPECT_LT(prevSize - prev.back().size() - 2, limit) << "rotated one line late";

    // The next rotation replaces the previous file; nothing else piles up.
    for (int i = 0; i <= n; ++i)
        ZVLOG_INFO("second round %03d padding padding", i);
    // This text is as long as the first round's, 32 characters, so the same n + 1 lines reach the
    // limit once and the previous file starts with number 000.
    EXPECT_EQ("second round 000 padding padding", messagesOf(fileLines(prevPath())).front());
    EXPECT_EQ(2, countFiles());
}

TEST_F(ZVLogFixture, KeepAppendsAndCountsKeptBytes)
{
    writeFile(mainPath(), std::string(300, 'k') + "\r\n");
    writeFile(prevPath(), "older\r\n");
    // 302 bytes are kept. The first line adds 41 plus the length of the thread id and stays below
    // 400; the second adds 47 plus the id and passes it, for an id of 5 to 56 characters.
    useFiles(400, true);
    ZVLOG_ERROR("appended");
    const std::vector<std::string> lines = fileLines(mainPath());
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(std::string(300, 'k'), lines[0]);
    EXPECT_EQ("appended", messagesOf({lines[1]})[0]);
    EXPECT_EQ("older\r\n", readFile(prevPath()));

    // The kept bytes count toward the limit: one more line rotates.
    ZVLOG_ERROR("over the limit");
    EXPECT_EQ(0u, fs::file_size(mainPath()));
    EXPECT_EQ(3u, fileLines(prevPath()).size());
}

TEST_F(ZVLogFixture, WithoutKeepTheOldFileBecomesThePrevious)
{
    writeFile(mainPath(), "last run\r\n");
    writeFile(prevPath(), "run before\r\n");
    useFiles(100000, false);
    EXPECT_EQ("last run\r\n", readFile(prevPath()));
    EXPECT_EQ(0u, fs::file_size(mainPath()));
    ZVLOG_ERROR("fresh");
    EXPECT_EQ((std::vector<std::string>{"fresh"}), messagesOf(fileLines(mainPath())));

    // Without a previous name the old file is simply dropped.
    ZVLog_endApp();
    ZVLog_initApp(m_dir);
    ZVLog_logToFiles(L"zelvo.log", L"", 100000, false);
    ZVLOG_ERROR("alone");
    EXPECT_EQ((std::vector<std::string>{"alone"}), messagesOf(fileLines(mainPath())));
    EXPECT_EQ("last run\r\n", readFile(prevPath()));
}

TEST_F(ZVLogFixture, EmptyMainNameWritesNoFile)
{
    ZVLog_initApp(m_dir);
    ZVLog_logToFiles(L"", L"zelvo.prev.log", 100000, false);
    testing::internal::CaptureStdout();
    ZVLog_logToStdout(true);
    ZVLOG_ERROR("console only");
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("console only\n"));
    EXPECT_EQ(0, countFiles());
}

TEST_F(ZVLogFixture, EmptyDirectoryMeansTheCurrentOne)
{
    const fs::path cwd = fs::current_path();
    fs::current_path(m_dir);
    ZVLog_initApp(fs::path());
    ZVLog_logToFiles(L"here.log", L"here.prev.log", 100000, false);
    ZVLOG_ERROR("in dot");
    ZVLog_endApp();
    // The working directory belongs to the whole process, so it is put back before the check and
    // before TearDown deletes m_dir.
    fs::current_path(cwd);
    EXPECT_EQ((std::vector<std::string>{"in dot"}), messagesOf(fileLines(m_dir / "here.log")));
}

TEST_F(ZVLogFixture, FailedRotationKeepsLoggingToTheCurrentFile)
{
    // A previous name that cannot be removed makes every rotation fail.
    fs::create_directories(prevPath() / "busy");
    useFiles(200, false);
    for (int i = 0; i < 10; ++i)
        ZVLOG_ERROR("line %d padding padding padding padding", i);
    const std::vector<std::string> msgs = messagesOf(fileLines(mainPath()));
    // A line takes over 70 bytes, so the third already passes 200; the failed attempts from there
    // on must lose nothing.
    ASSERT_EQ(10u, msgs.size());
    EXPECT_EQ("line 9 padding padding padding padding", msgs.back());

    // Once the obstacle is gone the next line past the limit rotates again.
    fs::remove_all(prevPath());
    ZVLOG_ERROR("rotates now");
    EXPECT_EQ(0u, fs::file_size(mainPath()));
    EXPECT_EQ(11u, fileLines(prevPath()).size());
    ZVLOG_ERROR("after");
    EXPECT_EQ((std::vector<std::string>{"after"}), messagesOf(fileLines(mainPath())));
}

TEST_F(ZVLogFixture, EndAppClosesTheFile)
{
    useFiles(100000, false);
    ZVLOG_INFO("before end");
    ZVLog_endApp();
    ZVLOG_ERROR("after end");
    EXPECT_EQ((std::vector<std::string>{"before end"}), messagesOf(fileLines(mainPath())));
}

TEST_F(ZVLogFixture, UnopenableFileLeavesConsoleLogging)
{
    ZVLog_initApp(m_dir / "missing" / "dir");
    ZVLog_logToFiles(L"zelvo.log", L"zelvo.prev.log", 100000, false);
    ZVLog_logToStdout(true);
    testing::internal::CaptureStdout();
    ZVLOG_ERROR("still heard");
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("still heard\n"));
}

TEST_F(ZVLogFixture, NullMessageIsLoggedEmpty)
{
    useFiles(100000, false);
    // Called without the macro to pass a null format. The message is empty, but the space after
    // the function name is still written, and the pattern needs it.
    __ZVLog_printLog(__FILE__, "caller", __LINE__, 'E', nullptr);
    const std::vector<std::string> lines = fileLines(mainPath());
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(boost::regex_match(lines[0], lineRegex()));
    EXPECT_NE(std::string::npos, lines[0].find(" E:caller "));
}

}  // namespace ZV_UNIT_ID

// Outside the anonymous namespace, so the class name in the line is plain.
namespace zvlogtest {
struct Pinger {
    void send(int seq) const { ZVLOG_OBJ_INFO(this, "seq %d sent", seq); }
    void quiet(int* formatted) const { ZVLOG_OBJ_DEBUG(this, "d %d", ++*formatted); }
};
} // namespace zvlogtest

namespace ZV_UNIT_ID {

TEST_F(ZVLogFixture, ObjectLinesNameTheClassAndTheObject)
{
    useFiles(100000, false);
    const zvlogtest::Pinger pingers[2];
    pingers[0].send(7);
    pingers[1].send(8);
    int formatted = 0;
    pingers[0].quiet(&formatted);   // debug is off: nothing is formatted
    EXPECT_EQ(0, formatted);
    ZVLog_endApp();

    const std::vector<std::string> lines = fileLines(mainPath());
    ASSERT_EQ(2u, lines.size());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(lines[i]);
        boost::smatch m;
        ASSERT_TRUE(boost::regex_match(lines[i], m, lineRegex()));
        EXPECT_EQ("send", m[6].str());
        char want[96];
        std::snprintf(want, sizeof want, "[zvlogtest::Pinger 0x%08x] seq %d sent",
                      ZVLog_ptrId(&pingers[i]), 7 + i);
        EXPECT_EQ(want, m[7].str());
    }
}

namespace {

// Runs body(thread index) on count threads released together.
template <class Body>
void runTogether(int count, Body body)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
        // t is captured by value because the loop changes it. The references stay valid since the
        // function joins the threads before it returns.
        threads.emplace_back([&, t] {
            ++ready;
            // Spins until the last thread has started, so that no body begins before all the
            // threads are running.
            while (ready.load() < count)
                std::this_thread::yield();
            body(t);
        });
    }
    for (std::thread& th : threads)
        th.join();
}

// "t<thread> n<seq> " and a payload whose length varies with seq, so torn
// or interleaved lines cannot pass as whole ones.
std::string payloadFor(int thread, int seq)
{
    // 0 to 96 letters, one letter per thread: thread 2 with seq 100 gives "ccc", as 100 % 97 is 3.
    // thread must stay below 26 to keep to the a-z that checkThreadLines accepts.
    return std::string(static_cast<size_t>(seq % 97), static_cast<char>('a' + thread));
}

// Checks every line is whole and each thread's lines come in order with no
// gaps from firstSeq on; returns the number of lines seen per thread.
std::vector<int> checkThreadLines(const std::vector<std::string>& lines, int threads,
                                  std::vector<int> nextSeq)
{
    static const boost::regex msgRe("t(\\d+) n(\\d+) ([a-z]*)");
    std::vector<int> seen(static_cast<size_t>(threads), 0);
    for (const std::string& line : lines) {
        boost::smatch m;
        if (!boost::regex_match(line, m, lineRegex())) {
            ADD_FAILURE() << "torn line: " << line;
            continue;
        }
        // Kept in a variable because mm holds iterators into it.
        const std::string msg = m[7];
        boost::smatch mm;
        if (!boost::regex_match(msg, mm, msgRe)) {
            ADD_FAILURE() << "mangled message: " << msg;
            continue;
        }
        const int t = std::stoi(mm[1]);
        const int seq = std::stoi(mm[2]);
        if (t < 0 || t >= threads) {
            ADD_FAILURE() << "bad thread " << t;
            continue;
        }
        EXPECT_EQ(payloadFor(t, seq), mm[3].str());
        if (nextSeq[static_cast<size_t>(t)] >= 0) {
            EXPECT_EQ(nextSeq[static_cast<size_t>(t)], seq) << "thread " << t;
        }
        nextSeq[static_cast<size_t>(t)] = seq + 1;
        ++seen[static_cast<size_t>(t)];
    }
    return seen;
}

} // namespace

class ZVLogConcurrencyTest : public ZVLogFixture {};

TEST_F(ZVLogConcurrencyTest, EightThreadsLoggingAtOnceWriteWholeLines)
{
    const int threads = 8;
    const int perThread = 400;
    // Far above what 3200 lines can take, so no rotation drops a line and the numbers can be
    // checked from 0.
    useFiles(100000000, false);
    runTogether(threads, [&](int t) {
        for (int i = 0; i < perThread; ++i)
            ZVLOG_INFO("t%d n%d %s", t, i, payloadFor(t, i).c_str());
    });
    ZVLog_endApp();
    const std::vector<std::string> lines = fileLines(mainPath());
    EXPECT_EQ(static_cast<size_t>(threads * perThread), lines.size());
    EXPECT_EQ(lines.size(), countOf(readFile(mainPath()), "\r\n"));
    const std::vector<int> seen = checkThreadLines(lines, threads, std::vector<int>(threads, 0));
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(perThread, seen[static_cast<size_t>(t)]) << "thread " << t;
}

TEST_F(ZVLogConcurrencyTest, RotationAndSwitchChangesBetweenLines)
{
    const int threads = 8;
    const int perThread = 300;
    useFiles(8192, false);
    std::atomic<bool> done{false};
    // Another thread keeps changing the switches and flushing while lines are
    // written; the switches are read without the log lock.
    std::thread changer([&] {
        bool on = false;
        while (!done.load()) {
            on = !on;
            // Sets the same values each time. Warnings must stay on or lines would go missing, and
            // debug must stay off, because with it on ZVLog_flushNow logs a line of its own, which
            // checkThreadLines would report.
            ZVLog_logLevels(true, true, false, true);
            ZVLog_enableFlush(on);
            ZVLog_replaceNonprintables(on);
            ZVLog_setLogFileMax(on ? 8192 : 6000);
            ZVLog_flushNow();
            std::this_thread::yield();
        }
    });
    runTogether(threads, [&](int t) {
        for (int i = 0; i < perThread; ++i)
            ZVLOG_WARN("t%d n%d %s", t, i, payloadFor(t, i).c_str());
    });
    done = true;
    changer.join();
    ZVLog_endApp();

    // Older lines went with the older files; what is left is whole, in order
    // per thread, and ends with the final line of the thread that finished last.
    std::vector<std::string> lines = fileLines(prevPath());
    const std::vector<std::string> mainLines = fileLines(mainPath());
    // Previous before main puts the older lines first, which the order check relies on.
    lines.insert(lines.end(), mainLines.begin(), mainLines.end());
    ASSERT_FALSE(lines.empty());
    // Rotation follows the line that reaches the limit, so a file can pass it by one line at most;
    // 200 bytes leave room for the longest, with its 96 payload letters.
    EXPECT_LE(fs::file_size(mainPath()), 8192u + 200u);
    // Earlier rotations have dropped the first lines, so the start is given as unknown.
    checkThreadLines(lines, threads, std::vector<int>(threads, -1));
    const std::string last = messagesOf(lines).back();
    EXPECT_NE(std::string::npos, last.find(" n" + std::to_string(perThread - 1) + " ")) << last;
}

}  // namespace ZV_UNIT_ID
