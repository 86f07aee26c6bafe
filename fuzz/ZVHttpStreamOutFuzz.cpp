// A player's stream request: path, "Range" header and the parameters that
// name the transfer, key, position, type and file name come from any page.
// Every input either makes a stream or throws ZVResultException; what goes
// into the answer's head never carries a control byte; a parsed range never
// runs backwards.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/scoped_ptr.hpp>

#include "ZVFlvHttpStreamOut.h"
#include "ZVHttpStreamOut.h"
#include "ZVHttpStreamOutListener.h"
#include "ZVLog.h"
#include "ZVNetCore.h"
#include "ZVResultException.h"
#include "ZVTorrentHash.h"

namespace {

class NoTransfers : public ZVHttpStreamOutListener {
public:
    ZVTorrent* onTorrentLookup(const ZVTorrentHash&) override { return nullptr; }
    void onAssignTorrent(ZVHttpTransferStream*, ZVTorrent*) override {}
    void onClosing(ZVHttpTransferStream&, ZVTorrent*) override {}
    void onRespond(unsigned, const std::string&, const std::vector<char>&) override {}
    void onPutFlush(const boost::shared_ptr<ZVBuf>&) override {}
    void onPut(const std::vector<char>&) override {}
    void onAbort() override {}
};

void checkHeadText(const std::string& s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            __builtin_trap();
}

std::vector<std::string> fields(const std::string& in, size_t n)
{
    std::vector<std::string> out(n);
    size_t at = 0;
    for (size_t i = 0; i < n && at <= in.size(); ++i) {
        const size_t end = in.find('\n', at);
        out[i] = in.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? in.size() + 1 : end + 1;
    }
    return out;
}

boost::scoped_ptr<ZVNetCore> core;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ZVLog_logLevels(false, false, false, false);
    // A core that never runs: the streams' first lookup stays unrun, so each
    // stream is made and dropped on this thread alone.
    core.reset(ZVNetCore::create(nullptr, boost::shared_ptr<ZVNetCoreListener>()));
    core->stopPolling();
    // OpenSSL sets up its cipher tables on first use and keeps them: done
    // here, so that the first key of a run is not taken for a leak.
    try {
        ZVUtil_decryptSKey(std::vector<char>(16, 1), ZVTorrentHash());
    } catch (...) {
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string in(reinterpret_cast<const char*>(data), size);
    // path, Range, torrentId, key, pos, mimeType, disposition, file
    const std::vector<std::string> f = fields(in, 8);

    try {
        const ZVHttpStreamOut::Range r = ZVHttpStreamOut::parseRange(f[1]);
        if (r.last != -1 && (r.last < 0 || static_cast<uint64_t>(r.last) < r.first))
            __builtin_trap();
    } catch (const ZVResultException&) {
    }
    const std::string type = ZVHttpStreamOut::safeContentType(f[5]);
    checkHeadText(type);
    // A type a player plays (a browser renders none of them as a page) or
    // the default; SVG images carry script.
    std::string lower(type);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const bool media = lower.compare(0, 6, "video/") == 0 || lower.compare(0, 6, "audio/") == 0 ||
                       lower.compare(0, 6, "image/") == 0;
    if ((!media && type != "application/octet-stream") || lower.find("svg") != std::string::npos)
        __builtin_trap();
    const std::string disposition = ZVHttpStreamOut::dispositionFor(f[6]);
    checkHeadText(disposition);
    if (disposition.find('"', 22) != disposition.find("\"; filename*="))
        __builtin_trap();  // the quoted name holds no quote of its own

    std::map<std::string, std::string> params, headers;
    if (!f[2].empty())
        params["torrentId"] = f[2];
    if (!f[3].empty())
        params["key"] = f[3];
    params["pos"] = f[4];
    params["file"] = f[7];
    headers["Range"] = f[1];
    // The FLV file's start, read for the tags that go before a position:
    // whole tags of the input, never more than lies before the position.
    const uint64_t pos = in.size() / 2;
    const ZVFlvHttpStreamOut::Prefix prefix = ZVFlvHttpStreamOut::findPrefix(in, pos, in.size());
    if (prefix.tags.size() > pos || (!prefix.decided && !prefix.tags.empty()))
        __builtin_trap();
    if (!prefix.tags.empty() && in.find(prefix.tags.substr(0, 11)) == std::string::npos)
        __builtin_trap();

    ZVHttpStreamOutContext context;
    const boost::shared_ptr<ZVHttpStreamOutListener> listener = boost::make_shared<NoTransfers>();
    for (int type = 0; type < 2; ++type) {
        boost::shared_ptr<ZVHttpTransferStream> s =
            ZVHttpStreamOut::create(type, f[0], params, headers, *core, listener, "", "", context);
    }
    return 0;
}
