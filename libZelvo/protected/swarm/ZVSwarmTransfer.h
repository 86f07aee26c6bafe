#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVBitField.h"

class ZVCDNProfile;
class ZVConnMan;
class ZVDiskWork;
class ZVDnsResolver;
class ZVDownloader;
class ZVFileLayout;
class ZVHttpPeerConn;
class ZVLivePeerWatcher;
class ZVMetaInfo;
class ZVNetCore;
class ZVPeerConn;
class ZVPeerConnListener;
class ZVPieceView;
class ZVProxyChanListener;
class ZVProxySettings;
class ZVStorage;
class ZVStorageManager;
class ZVStreamEncrypter;
class ZVTorrentHash;
class ZVUploadReader;

// One transfer as its swarm sees it: the pieces, parts and live timing its
// connections, downloader and choker read, and what they report back. The
// transfer is the one implementation; through this the swarm stays below
// it. Core thread, except the getters the transfer documents as any-thread
// (the amount left).
class ZVSwarmTransfer {
public:
    virtual ~ZVSwarmTransfer() = default;

    // What the transfer is.
    virtual const ZVTorrentHash& getInfoHash() const = 0;
    virtual const std::string& getHashHex() const = 0;
    virtual const std::vector<char>& getPid() const = 0;
    virtual bool isLive() const = 0;
    virtual bool getIsZelvoTorrent() const = 0;
    virtual bool getCdnEncrypted() const = 0;
    // The package's stream cipher; null for a plain transfer.
    virtual ZVStreamEncrypter* getEncrypter() const = 0;
    virtual const ZVProxySettings* getProxySettings() const = 0;
    virtual std::string getSourceUrl() const = 0;
    // Null for a live stream.
    virtual ZVMetaInfo* getMetaInfo() const = 0;

    // Its pieces.
    virtual unsigned long long getPieceOffset(unsigned int index) const = 0;
    virtual unsigned int getPieceLen(unsigned int index) const = 0;
    virtual unsigned long long getTotalSize() const = 0;
    virtual unsigned int getNumPieces() const = 0;
    virtual ZVBitField getHave() const = 0;
    virtual uint64_t getAmountLeft() const = 0;
    // False while a live layout may still grow.
    virtual bool pieceCountFinal() const = 0;

    // Its parts; each may be null while the transfer is not initialized.
    virtual ZVNetCore* getNetCore() const = 0;
    virtual ZVFileLayout* getLayout() const = 0;
    // The pieces held, for what only looks at them (requests checked,
    // pieces announced), and the disk threads, for what only cancels its own
    // disk work; the whole store and manager only for reading blocks off disk.
    virtual ZVPieceView* getPieceView() const = 0;
    virtual ZVDiskWork* getDiskWork() const = 0;
    virtual ZVStorage* getStorage() const = 0;
    virtual ZVStorageManager* getStorageManager() const = 0;
    virtual ZVConnMan* getConnMan() const = 0;
    virtual ZVDownloader* getDownloader() const = 0;
    virtual ZVUploadReader* getUploadReader(const ZVPeerConn* conn) const = 0;

    // Rates and sources.
    virtual unsigned int getStreamedTargetRate() const = 0;
    // The rate HTTP/CDN sources aim at, and how many of them to keep.
    virtual unsigned int activeRate() const = 0;
    virtual unsigned int minHttpConns() const = 0;
    virtual unsigned int getMaxHttpConns() const = 0;
    // Whether a burst drops the connection.
    virtual bool dropForBurst(const ZVPeerConn* conn) const = 0;

    // Live timing (see the transfer).
    virtual unsigned int publishedPiece() const = 0;
    virtual unsigned int saneHighPiece() const = 0;
    virtual unsigned int deadPiece() const = 0;
    virtual void indexCategories(unsigned int* published, unsigned int* halfBack, unsigned int* threeQuarterBack,
                                 unsigned int* dead) const = 0;
    virtual int64_t getLiveTimeSkew() const = 0;
    virtual int64_t getRequestDelay() const = 0;
    virtual uint64_t getPieceRate() const = 0;
    virtual unsigned int getBlockDivisor() const = 0;
    virtual int64_t getServiceDelay() const = 0;
    virtual int64_t getLiveStartTime() const = 0;

    // What the swarm reports.
    virtual void addPiece(unsigned int index, uint64_t offset, unsigned int size) = 0;
    virtual void updateUpRate(unsigned long bytes) = 0;
    virtual void notifySpTokenRetry() = 0;
    virtual void logConnect(ZVPeerConn* conn) = 0;
    virtual void logDisconnect(ZVPeerConn* conn) = 0;
    virtual void lostPeerConn(ZVPeerConn* conn) = 0;
    // The first connection came up, or the last one went.
    virtual void onPeersConnected(bool any) = 0;
    // The live variant's own parts, which live above the swarm. A live
    // stream's HTTP source (null for a package: the plain source serves it),
    // and what watches its live peers (null without a live layout).
    virtual ZVHttpPeerConn* newLiveHttpConn(ZVDnsResolver& resolver,
                                            const boost::shared_ptr<ZVPeerConnListener>& owner,
                                            ZVCDNProfile& profile) = 0;
    virtual boost::shared_ptr<ZVLivePeerWatcher> newLivePeerWatcher() = 0;

    // Where a dial's proxy tunnel reports its HTTP errors; it may outlive
    // the transfer, so it holds none of it. Null for none.
    virtual boost::shared_ptr<ZVProxyChanListener> newProxyListener() = 0;
};
