#pragma once

#include <boost/noncopyable.hpp>

class ZVCi;
struct ZVCoreMsg;

// Receives upgrades of the program as packages. The facade's life cycle and
// pump use only what is declared here; the upgrade itself comes with the
// upgrader's own code.
class ZVUpgrader : private boost::noncopyable {
public:
    explicit ZVUpgrader(ZVCi& ci);
    ~ZVUpgrader();

    void initialize();
    void shutdown();
    // Once a second, from the facade's tick.
    void tick();
    // An upgrade offer from the service; the record stays the caller's.
    void upgradeArrived(ZVCoreMsg* msg);
    // True when the finished HTTP request was the upgrader's own.
    bool handleHttpResult(ZVCoreMsg* msg);

private:
    ZVCi& m_ci;
};
