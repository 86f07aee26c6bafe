#pragma once

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "ZVConnectivitySnapshot.h"

// Hands the latest connectivity snapshot from the thread that tests (the
// core net thread) to the threads that announce (the core thread). Each
// publish replaces the whole value, so a reader sees one test run's results
// together, never a mix. Any thread.
class ZVConnectivityPublisher : private boost::noncopyable {
public:
    ZVConnectivityPublisher();

    void publish(const ZVConnectivitySnapshot& snapshot);
    // Null until the first publish: nothing is known yet.
    boost::shared_ptr<const ZVConnectivitySnapshot> current() const;

private:
    mutable boost::mutex m_mutex;
    boost::shared_ptr<const ZVConnectivitySnapshot> m_current;
};
