#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVExtensionListener.h"

// A registered extension: its name and its listener (owned by the registry).
class ZVExtensionListenerInfo {
public:
    ZVExtensionListenerInfo(const std::string& n, ZVExtensionListener* l) : name(n), listener(l) {}
    virtual ~ZVExtensionListenerInfo() {}

    std::string name;
    boost::shared_ptr<ZVExtensionListener> listener;
};
