#pragma once

#include <cstdint>
#include <map>
#include <string>

class ZVUrlParser;

// The application's local REST API: requests that the REST route claimed,
// answered later through the engine under the same request id.
class ZVRestHandler {
public:
    virtual ~ZVRestHandler() {}
    virtual void onRequest(uint64_t requestId, const std::string& path,
                           const std::map<std::string, std::string>& parameters) = 0;
    // The same with the host of the page that sent it (from its Origin, else
    // its Referer; empty when the client named none, as non-browser clients
    // do), so that the handler can refuse state changes from foreign sites.
    virtual void onRequestFrom(uint64_t requestId, const std::string& path,
                               const std::map<std::string, std::string>& parameters, const std::string& /*pageHost*/)
    {
        onRequest(requestId, path, parameters);
    }
    virtual void onRtmpPackageUrl(uint64_t requestId, ZVUrlParser& url) = 0;
    // Whether a request carrying this net token may change engine state (the
    // token the REST API handed out and saw validated). Core thread. No
    // handler that does not know tokens lets anything through.
    virtual bool isNetTokenValidated(const std::string& /*netToken*/) { return false; }
};
