#pragma once

// The pending answer of a "/package" request: the service's package-request
// result comes back to the model with this handler as its cookie, and the
// handler hands it to the dispatcher that took the request. Like the REST
// handler's messages it holds the host's liveness flag: a result that arrives
// once shutdown began touches nothing.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ZVApp.h"

class ZVAppRest;

class ZVAppRestPackageRequest : public ZVAppRequestPackageResultHandler {
public:
    ZVAppRestPackageRequest(ZVAppRest* rest, const std::shared_ptr<std::atomic<bool> >& alive, uint64_t requestId,
                            const std::map<std::string, std::string>& parameters)
        : m_rest(rest), m_alive(alive), m_requestId(requestId), m_parameters(parameters)
    {
    }
    void handleResult(ZVResult result, const char* resultCode, const char* packageFile, const char* downloadUrl,
                      const char* errorMessage) override;

    uint64_t requestId() const { return m_requestId; }

private:
    ZVAppRest* m_rest;
    std::shared_ptr<std::atomic<bool> > m_alive;
    uint64_t m_requestId;
    std::map<std::string, std::string> m_parameters;
};
