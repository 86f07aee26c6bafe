/*
 * Carries stream requests, transfer look-ups and notices of streams being assigned or closed from
 * the local media servers to one ZVServer. The three classes hold no state but the pointer to that
 * server, so whatever must survive between two calls has to live elsewhere.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "ZVHttpServerListener.h"
#include "ZVHttpStreamServices.h"
#include "ZVRtmpServerListener.h"

// Only pointers to it are stored here, so this declaration is enough and ZVServer.h need not be
// included.
class ZVServer;

// The adapters through which the local HTTP and RTMP servers reach the
// engine's server. Each holds the server, which outlives them: the HTTP and
// RTMP servers that call them are destroyed by the server itself. Core
// thread.

class ZVServerHttpServerListener : public ZVHttpServerListener {
public:
    explicit ZVServerHttpServerListener(ZVServer* server) : m_server(server) {}
    void onSendHttpStream(ZVHttpReq* req, const std::string& hash, const std::string& key) override;

private:
    // Not owned: stored unchecked and never deleted here.
    ZVServer* m_server;
};

class ZVServerHttpStreamServices : public ZVHttpStreamServices {
public:
    explicit ZVServerHttpStreamServices(ZVServer* server) : m_server(server) {}
    ZVTorrent* onTorrentLookup(const ZVTorrentHash& hash) override;
    void onAssignTorrent(ZVHttpTransferStream* stream, ZVTorrent* torrent) override;
    void onClosingStream(ZVHttpTransferStream& stream, ZVTorrent* torrent) override;
    // The returned shared_ptr keeps the stream alive for its holder; the transfer pointers in the
    // calls above keep nothing alive.
    boost::shared_ptr<ZVHttpTransferStream> createStream(int type, const std::string& url,
                                                         const std::map<std::string, std::string>& params,
                                                         const std::map<std::string, std::string>& headers,
                                                         ZVNetCore& core,
                                                         const boost::shared_ptr<ZVHttpStreamOutListener>& listener,
                                                         const std::string& hash, const std::string& key) override;

private:
    ZVServer* m_server;
};

class ZVServerRtmpServerListener : public ZVRtmpServerListener {
public:
    explicit ZVServerRtmpServerListener(ZVServer* server) : m_server(server) {}
    void onTorrentLookup(const ZVTorrentHash& hash, ZVTorrent** torrent, bool* active) override;
    // Returns nothing, so the outcome travels separately: requestId is what
    // ZVServer::sendRtmpResponse takes to name the request it answers.
    void onPackageUrl(uint64_t requestId, ZVUrlParser& url) override;

private:
    ZVServer* m_server;
};
