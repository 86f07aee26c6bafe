#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVProxyChanListener.h"
#include "ZVTorrent.h"

// A dial's proxy tunnel reports its HTTP errors to the transfer's listener;
// the tunnel may outlive the transfer, so this holds the listener alone.
class ZVTorrentProxyListener : public ZVProxyChanListener {
public:
    explicit ZVTorrentProxyListener(const boost::shared_ptr<ZVTorrent::Listener>& listener) : m_listener(listener) {}
    void onProxyAgentDiscovered(const std::string&) override {}
    void onHttpError(uint32_t status, ZVResult code) override;

private:
    boost::shared_ptr<ZVTorrent::Listener> m_listener;
};
