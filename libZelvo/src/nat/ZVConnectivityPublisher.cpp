/*
 * Hands out immutable connectivity snapshots: publish swaps in a copy under a mutex, and readers
 * share whichever was current.
 */
#include "ZVConnectivityPublisher.h"

ZVConnectivityPublisher::ZVConnectivityPublisher() {}

void ZVConnectivityPublisher::publish(const ZVConnectivitySnapshot& snapshot)
{
    boost::shared_ptr<const ZVConnectivitySnapshot> next(new ZVConnectivitySnapshot(snapshot));
    boost::mutex::scoped_lock lock(m_mutex);
    // next is declared before the lock, so the old snapshot is released only after unlocking.
    m_current.swap(next);
}

boost::shared_ptr<const ZVConnectivitySnapshot> ZVConnectivityPublisher::current() const
{
    boost::mutex::scoped_lock lock(m_mutex);
    return m_current;
}
