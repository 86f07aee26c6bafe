#pragma once

#include "Reachability.h"

namespace plat {

// A host is reachable when its name resolves and an interface that is up
// could carry the traffic (the loopback one for a loopback address).
class QtReachability : public Reachability {
public:
    bool isReachable(const std::string& host) override;
};

} // namespace plat
