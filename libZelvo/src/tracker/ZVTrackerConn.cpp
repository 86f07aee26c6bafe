/*
 * Stores the listener for derived connections and defines both base classes' destructors.
 */
#include "ZVTrackerConn.h"

#include "ZVTrackerConnListener.h"

ZVTrackerConnListener::~ZVTrackerConnListener() {}

ZVTrackerConn::ZVTrackerConn(const boost::shared_ptr<ZVTrackerConnListener>& listener) : m_listener(listener) {}

ZVTrackerConn::~ZVTrackerConn() {}
