#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVHttpResponseHeaderListener.h"
#include "ZVStream.h"

class ZVConnectivity;
class ZVHttpResponseHeader;
class ZVNetCore;
class ZVStreamListener;

// The stream the engine attaches when a local request is to be answered by
// relaying a URL. It relays nothing: it takes the server's calls and never
// sends data or a close, so the request ends only when the player or the
// local server closes the connection.
class ZVHttpProxyStream : public ZVStream {
public:
    ZVHttpProxyStream(const std::string& url, ZVNetCore& core, ZVConnectivity& connectivity);
    ~ZVHttpProxyStream() override;

    void start(const std::map<std::string, std::string>& headers) override;
    // Never ZV_STREAM_ENDED.
    int notifyBytesSent(uint32_t queued) override;
    // Replaces an earlier listener.
    void registerListener(boost::shared_ptr<ZVStreamListener>& listener) override;

    const std::string& getUrl() const { return m_url; }
    const boost::shared_ptr<ZVStreamListener>& getListener() const { return m_listener; }

private:
    std::string m_url;
    ZVNetCore& m_core;
    // Kept for the relay; nothing calls it.
    ZVConnectivity& m_connectivity;
    boost::shared_ptr<ZVStreamListener> m_listener;
    boost::shared_ptr<ZVHttpResponseHeader> m_header;
};

// Header lines of the relayed answer; nothing is done with them.
class ZVHttpProxyStreamHttpResponseHeaderListener : public ZVHttpResponseHeaderListener {
public:
    void onHeader(const std::string&, const std::string&) override {}
};
