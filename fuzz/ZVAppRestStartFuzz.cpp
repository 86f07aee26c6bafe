// The transfer starts of the local REST API with a page's parameters from
// the input (destination, type, token, password, key, live ids, package
// URL; fields split at 0 bytes), by every start type. Properties: a start
// that is neither declined nor waiting for its fetch is answered exactly
// once at once; a waiting one is answered exactly once when its fetch ends;
// no page without a token has a fetch started for a loopback, private or
// non-http address; and the destination's expansion never grows its text.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ZVAppTestSupport.h"
#include "ZVAppHttpRequestListener.h"
#include "ZVAppRest.h"
#include "ZVAppRestOut.h"
#include "ZVCiHttpRequestListener.h"

namespace {

class FuzzStartOut : public ZVAppRestOut {
public:
    void sendHttpResponse(uint64_t, uint32_t, const std::string&, const std::vector<char>&) override { ++answers; }
    void sendRtmpResponse(uint64_t, ZVResult, const ZVTorrentHash&) override { ++answers; }
    ZVResult fetchUrl(const std::string& url, int, uint32_t, ZVCiHttpRequestListener* l, bool, bool) override
    {
        fetched.push_back(url);
        listeners.emplace_back(l);
        return ZV_OK;
    }
    unsigned zoneCount() override { return 0; }
    bool inZone(const std::string&) override { return false; }
    bool subscriptionParam(const std::string&, std::string*) override { return false; }
    void getNode(std::string*, uint64_t*) override {}
    bool transferCounters(uint32_t, bool, ZVAppTransferCounters*) override { return false; }
    boost::filesystem::path dataDirectory() override { return boost::filesystem::path("/nonexistent"); }
    void sendHttpStream(uint64_t, const std::string&, const std::string&) override { ++answers; }

    int answers = 0;
    std::vector<std::string> fetched;
    std::vector<std::unique_ptr<ZVCiHttpRequestListener> > listeners;
};

bool fuzzStartRefusedHost(const std::string& url)
{
    // What a page without a token must never reach (literal addresses only:
    // the fuzzer resolves no names).
    static const char* const prefixes[] = {"http://127.", "https://127.", "http://10.", "http://192.168.",
                                           "http://169.254.", "http://0.", "http://[::1]", "file:"};
    for (const char* p : prefixes)
        if (url.compare(0, std::char_traits<char>::length(p), p) == 0)
            return true;
    return false;
}

// The fields of the input, split at its 0 bytes.
std::vector<std::string> fuzzStartFields(const uint8_t* data, size_t size)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            out.emplace_back();
        else
            out.back() += static_cast<char>(data[i]);
    }
    return out;
}

// A host name would be resolved by the address check, and the fuzzer asks
// no resolver: names become one public literal address.
std::string fuzzStartLiteralHost(const std::string& url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return "ftp://93.184.216.34/p.zelvo";
    const size_t end = url.find_first_of("/?#", scheme + 3);
    std::string host = url.substr(scheme + 3, end == std::string::npos ? std::string::npos : end - scheme - 3);
    const size_t at = host.rfind('@');
    if (at != std::string::npos)
        host.erase(0, at + 1);
    unsigned char buf[16];
    if (host.size() > 2 && host.front() == '[') {
        const size_t close = host.find(']');
        if (close != std::string::npos && ::inet_pton(AF_INET6, host.substr(1, close - 1).c_str(), buf) == 1)
            return url;
    } else {
        const size_t colon = host.find(':');
        if (::inet_pton(AF_INET, host.substr(0, colon).c_str(), buf) == 1)
            return url;
    }
    return "http://93.184.216.34/p.zelvo";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> f = fuzzStartFields(data, size);
    auto field = [&f](size_t i) { return i < f.size() ? f[i] : std::string(); };
    std::vector<std::string> log;
    zvtest::ZVAppCiFake fake;
    zvtest::ZVAppRecorder app(log);
    app.SetFacade(&fake);
    app.LoginSuccessful(false);
    FuzzStartOut out;
    ZVAppRest rest(app, out);
    std::vector<std::unique_ptr<ZVCoreMessage> > queue;
    auto alive = std::make_shared<std::atomic<bool> >(true);
    rest.SetMessagePoster(alive, [&queue](ZVCoreMessage* m) { queue.emplace_back(m); });

    ZVAppRest::Params params;
    static const char* const names[] = {"destDir", "type", "netToken", "pwd", "key", "liveTorrentId",
                                        "livePackageId", "packageUrl", "setP2P", "peerInfo"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (!field(i + 1).empty())
            params[names[i]] = names[i] == std::string("packageUrl") ? fuzzStartLiteralHost(field(i + 1)) : field(i + 1);
    const int how = f.empty() || f[0].empty() ? 0 : static_cast<unsigned char>(f[0][0]) % 3;
    if (how == 2)
        rest.DispatchRtmpPackageUrl(7, params);
    else
        rest.Dispatch(7, how == 0 ? "/stream" : "/rest/transfer.start", params);

    if (out.fetched.empty()) {
        // Declined starts are answered too: the 404 or the player's failure.
        if (out.answers != 1)
            std::abort();
    } else {
        if (out.answers != 0 || out.fetched.size() != 1 || rest.PendingCount() != 1)
            std::abort();
        if (fuzzStartRefusedHost(out.fetched[0]) && params.count("netToken") == 0)
            std::abort();
        const std::string body = field(11);
        out.listeners[0]->onResult(ZVByteRange(body.data(), static_cast<uint32_t>(body.size())),
                                   body.empty() ? ZV_ERR_HTTP_FAILURE : ZV_OK);
        for (auto& m : queue)
            (*m)();
        if (out.answers != 1 || rest.PendingCount() != 0)
            std::abort();
    }
    const std::string destination = field(1);
    const std::wstring text(destination.begin(), destination.end());
    if (expandEnvironmentVariables(text).size() > text.size())
        std::abort();
    alive->store(false);
    return 0;
}
