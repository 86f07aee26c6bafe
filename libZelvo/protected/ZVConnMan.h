#pragma once

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

class ZVTorrent;
class ZVUploadListener;

// The connection manager of one transfer: candidate, pending and
// established connections. Lives on the core thread.
class ZVConnMan : private boost::noncopyable {
public:
    ZVConnMan(ZVTorrent* torrent, const boost::shared_ptr<ZVUploadListener>& uploadListener)
        : m_torrent(torrent), m_uploadListener(uploadListener) {}

    // The transfer the connections serve.
    ZVTorrent* getTorrent() const { return m_torrent; }
    const boost::shared_ptr<ZVUploadListener>& getUploadListener() const { return m_uploadListener; }

    ZVTorrent* m_torrent;
    boost::shared_ptr<ZVUploadListener> m_uploadListener;
};
