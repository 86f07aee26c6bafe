/*
 * Implements the dispatcher's output interface in memory, so a route can run without a network or
 * service. Calls that send or start something append their arguments to public vectors, and those
 * with a result return one the test can preset. Calls that ask for facts look them up in maps,
 * where a missing key reads as a fact the host lacks, so a test fills them before it dispatches.
 * The recording vectors are not cleared here; a test that reuses the object empties them between
 * requests.
 */
#pragma once

// The REST dispatcher's answer path and facade facts for its tests: every
// answer is recorded, and the facts a route reads come from the maps a test
// fills.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ZVApp.h"
#include "ZVAppRestOut.h"
#include "ZVAppRestQuery.h"
#include "ZVCiHttpRequestListener.h"

namespace zvtest {

struct ZVAppRestSent {
    uint64_t id;
    uint32_t status;
    std::string type;
    std::string body;
};

class ZVAppRestRecordingOut : public ZVAppRestOut {
public:
    void sendHttpResponse(uint64_t id, uint32_t status, const std::string& type,
                          const std::vector<char>& body) override
    {
        // The range constructor keeps the body's full length, so zero bytes survive into the
        // recorded string.
        sent.push_back({id, status, type, std::string(body.begin(), body.end())});
    }
    void sendRtmpResponse(uint64_t id, ZVResult result, const ZVTorrentHash&) override
    {
        rtmp.emplace_back(id, result);
    }
    ZVResult fetchUrl(const std::string& url, int priority, uint32_t maxBody, ZVCiHttpRequestListener* l,
                      bool publicOnly, bool) override
    {
        fetches.push_back({url, priority, maxBody, publicOnly});
        // Takes ownership of the listener, whatever fetchResult says, and does not call it: the
        // fetch stays open until the test delivers a result. It has the same index as its entry in
        // fetches.
        fetchListeners.emplace_back(l);
        return fetchResult;
    }
    unsigned zoneCount() override { return zones; }
    // Independent of zones: with zones at 0, "12" is still a joined zone.
    bool inZone(const std::string& zoneId) override { return zoneId == "12"; }
    bool subscriptionParam(const std::string& name, std::string* value) override
    {
        auto it = params.find(name);
        if (it == params.end())
            return false;
        *value = it->second;
        return true;
    }
    void getNode(std::string* node, uint64_t* now) override
    {
        *node = "node-1";
        *now = 1700000000;
    }
    bool transferCounters(uint32_t torrent, bool, ZVAppTransferCounters* out) override
    {
        // The flag is ignored, so both of its values get the same counters.
        auto it = counters.find(torrent);
        if (it == counters.end())
            return false;
        *out = it->second;
        return true;
    }
    boost::filesystem::path dataDirectory() override { return folder; }

    bool transferInfo(uint32_t torrent, ZVAppTransferInfo* out) override
    {
        auto it = infos.find(torrent);
        if (it == infos.end())
            return false;
        *out = it->second;
        return true;
    }
    ZVResult setP2P(uint32_t torrent, bool on) override
    {
        calls.push_back("setP2P(" + std::to_string(torrent) + "," + (on ? "on" : "off") + ")");
        // Success unless preset: with p2pResults[7] = ZV_FAILURE, torrent 7 fails and torrent 8
        // still gets ZV_OK.
        auto it = p2pResults.find(torrent);
        return it == p2pResults.end() ? ZV_OK : it->second;
    }
    // The key's presence decides, not the mapped value: channels[url] = false still counts as
    // subscribed.
    bool channelSubscribed(const std::string& url) override { return channels.count(url) != 0; }
    void cancelChannel(const std::string& url) override
    {
        calls.push_back("cancelChannel(" + url + ")");
        // Later channelSubscribed calls must see the cancellation; an unknown url is logged and
        // erases nothing.
        channels.erase(url);
    }
    ZVResult joinZone(const std::string& token, const std::string& zoneId, void* cookie) override
    {
        calls.push_back("joinZone(" + token + "," + zoneId + ")");
        // The cast is valid only if the caller's void* came from a ZVAppZoneRequest*. The cookie
        // is kept even when zoneResult is a failure.
        zoneCookies.push_back(static_cast<ZVAppZoneRequest*>(cookie));
        return zoneResult;
    }
    ZVResult leaveZone(const std::string& token, const std::string& zoneId, void* cookie) override
    {
        calls.push_back("leaveZone(" + token + "," + zoneId + ")");
        zoneCookies.push_back(static_cast<ZVAppZoneRequest*>(cookie));
        return zoneResult;
    }

    struct Fetch {
        std::string url;
        int priority;
        uint32_t maxBody;
        bool publicOnly;
    };
    std::vector<ZVAppRestSent> sent;
    std::vector<std::pair<uint64_t, ZVResult> > rtmp;
    std::vector<Fetch> fetches;
    std::vector<std::unique_ptr<ZVCiHttpRequestListener> > fetchListeners;
    ZVResult fetchResult = ZV_OK;
    unsigned zones = 0;
    std::map<std::string, std::string> params;
    std::map<uint32_t, ZVAppTransferCounters> counters;
    boost::filesystem::path folder;

    std::map<uint32_t, ZVAppTransferInfo> infos;
    std::map<uint32_t, ZVResult> p2pResults;
    std::map<std::string, bool> channels;
    std::vector<std::string> calls;
    // The pending answers handed over with zone requests (the test's to
    // run and delete, as the model does with the zone result).
    std::vector<ZVAppZoneRequest*> zoneCookies;
    ZVResult zoneResult = ZV_OK;
};

} // namespace zvtest
