#pragma once

#include <string>

namespace plat {

// Whether a host can be reached without a connection being set up first.
// Blocking: the shell asks from its worker thread.
class Reachability {
public:
    virtual ~Reachability() {}
    virtual bool isReachable(const std::string& host) = 0;
};

} // namespace plat
