// Scans arbitrary text for package links and checks the scanner against a
// plain, unbounded reading of the same rules (the scanner bounds its backward
// search, which must never change what it finds); then reads the bytes as a
// channel document, which must give one of the three verdicts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZVException.h"
#include "ZVLog.h"
#include "ZVRssItem.h"
#include "ZVUrl.h"

namespace {

bool refTrailer(char c) { return c == '.' || c == ',' || c == '?'; }

// Returns the index just past the link that starts at begin. One trailing '.', ',' or '?' is
// dropped, not a run of them, and e > begin keeps t[e - 1] from reaching back before the link.
size_t refUrlEnd(const std::string& t, size_t begin)
{
    size_t e = SearchNonUrlChar(t, begin);
    if (e > begin && refTrailer(t[e - 1]))
        --e;
    return e;
}

std::string refBacktrace(const std::string& t, size_t start, size_t end)
{
    const std::string region = t.substr(start, end - start);
    const size_t a = region.rfind("http://");
    const size_t b = region.rfind("https://");
    size_t begin;
    if (a == std::string::npos && b == std::string::npos)
        return std::string();
    if (a == std::string::npos)
        begin = b;
    else if (b == std::string::npos)
        begin = a;
    else
        begin = a > b ? a : b;
    begin += start;
    if (refUrlEnd(t, begin) != end)
        return std::string();
    const std::string url = t.substr(begin, end - begin);
    try {
        // Built only to see whether the constructor throws; text it refuses does not count as a
        // link.
        ZVUrl u(url, 80);
    } catch (const ZVException&) {
        return std::string();
    }
    return url;
}

std::vector<std::string> refPackages(const std::string& t)
{
    std::vector<std::string> out;
    size_t pos = 0, region = 0;
    for (;;) {
        const size_t hit = t.find(".zelvo", pos);
        if (hit == std::string::npos)
            return out;
        // Resumes right after the six characters of .zelvo. pos is then at most t.size(), which
        // compare accepts.
        pos = hit + 6;
        if (t.compare(pos, 4, ZVRss_webDomainSuffix) == 0)
            continue;
        const char c = pos < t.size() ? t[pos] : '\0';
        size_t end;
        if (c == '\0' || c == ' ' || c == ',' || c == '"' || c == '\t' || c == '\n' || c == '\r' || c == '.')
            end = pos;
        else if (c == '?') {
            // With ten characters before .zelvo and a lone '?' after it, pos is 16; a scan that
            // stops at 17 loses the '?', so end comes back to 16 and the link has no query.
            end = SearchNonUrlChar(t, pos);
            if (end > pos && refTrailer(t[end - 1]))
                --end;
        } else
            continue;
        const std::string url = refBacktrace(t, region, end);
        if (url.empty())
            continue;
        out.push_back(url);
        // Moves only past an accepted link: text before a rejected hit can still supply the scheme
        // for a later one, while no two links overlap.
        region = end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = (ZVLog_logLevels(false, false, false, false), ZVLog_logToStdout(false), true);
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    ZVRssQueue q;
    SearchBufForPackages(text, "g", q);
    const std::vector<std::string> expected = refPackages(text);
    // Sizes are compared first because the loop below indexes expected by q's length.
    if (q.size() != expected.size())
        std::abort();
    for (size_t i = 0; i < q.size(); ++i)
        if (q[i]->url != expected[i] || text.find(q[i]->url) == std::string::npos || q[i]->guid != "g")
            std::abort();
    ZVRssQueue plain;
    SearchBufForUrls(text, "g", plain);
    for (const auto& e : plain)
        if (e->url.compare(0, 7, "http://") != 0 || text.find(e->url) == std::string::npos)
            std::abort();
    const ZVResult r = ZVRssFeed_testBuf(text);
    if (r != ZV_RSS_TEST_HAS_ZELVOS && r != ZV_RSS_TEST_NO_ZELVOS && r != ZV_RSS_TEST_PARSE_ERROR)
        std::abort();
    return 0;
}
