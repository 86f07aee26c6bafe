/*
 * Gives swarm code a transfer whose only working parts are the storage and storage manager that
 * the test plugs in. Those two are handed out under both their own types and the narrower
 * interfaces, so every route reaches the same objects. The remaining queries return fixed values,
 * null pointers or empty objects, and the notifications have empty bodies, so calls leave no state
 * behind in the transfer.
 */
#pragma once

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVBitField.h"
#include "ZVProxyChanListener.h"
#include "ZVStorage.h"
#include "ZVStorageManager.h"
#include "ZVSwarmTransfer.h"
#include "ZVTorrentHash.h"

namespace zvtest {

// A transfer as the swarm sees it, for tests of the swarm's parts that
// need only a storage to read from: the test sets the storage and its
// manager; everything else answers as a package with nothing left to fetch
// and no live timing, and what the swarm reports goes nowhere.
class FakeSwarmTransfer : public ZVSwarmTransfer {
public:
    // The identity getters return references to members, valid only as long as this object lives.
    // The hex string is not derived from the hash; it stays empty.
    const ZVTorrentHash& getInfoHash() const override { return m_hash; }
    const std::string& getHashHex() const override { return m_hashHex; }
    const std::vector<char>& getPid() const override { return m_pid; }
    bool isLive() const override { return false; }
    bool getIsZelvoTorrent() const override { return true; }
    bool getCdnEncrypted() const override { return false; }
    ZVStreamEncrypter* getEncrypter() const override { return nullptr; }
    const ZVProxySettings* getProxySettings() const override { return nullptr; }
    std::string getSourceUrl() const override { return std::string(); }
    ZVMetaInfo* getMetaInfo() const override { return nullptr; }

    // Sizes and offsets stay zero even after a storage is set, so code under test that needs real
    // piece geometry must take it from the storage.
    unsigned long long getPieceOffset(unsigned int) const override { return 0; }
    unsigned int getPieceLen(unsigned int) const override { return 0; }
    unsigned long long getTotalSize() const override { return 0; }
    unsigned int getNumPieces() const override { return 0; }
    // A bit field of zero bits, in step with getNumPieces; if one changes, the other must too.
    ZVBitField getHave() const override { return ZVBitField(0, nullptr); }
    uint64_t getAmountLeft() const override { return 0; }
    bool pieceCountFinal() const override { return true; }

    ZVNetCore* getNetCore() const override { return nullptr; }
    ZVFileLayout* getLayout() const override { return nullptr; }
    // The same object as getStorage returns, seen as a piece view. It is null until the test sets
    // m_storage, and the raw pointer does not keep the storage alive.
    ZVPieceView* getPieceView() const override { return m_storage.get(); }
    // Also reached through getStorageManager, so disk work and storage management go to one
    // object, or to null if the test sets none.
    ZVDiskWork* getDiskWork() const override { return m_storageManager; }
    ZVStorage* getStorage() const override { return m_storage.get(); }
    ZVStorageManager* getStorageManager() const override { return m_storageManager; }
    ZVConnMan* getConnMan() const override { return nullptr; }
    ZVDownloader* getDownloader() const override { return nullptr; }
    // Null for every connection, so a test must not take a path that uses the reader without
    // checking it.
    ZVUploadReader* getUploadReader(const ZVPeerConn*) const override { return nullptr; }

    unsigned int getStreamedTargetRate() const override { return 0; }
    unsigned int activeRate() const override { return 0; }
    unsigned int minHttpConns() const override { return 0; }
    unsigned int getMaxHttpConns() const override { return 0; }
    bool dropForBurst(const ZVPeerConn*) const override { return false; }

    // These three piece queries return the same value that indexCategories writes, so both ways of
    // asking agree; change them together.
    unsigned int publishedPiece() const override { return 0xFFFFFFFFu; }
    unsigned int saneHighPiece() const override { return 0xFFFFFFFFu; }
    unsigned int deadPiece() const override { return 0xFFFFFFFFu; }
    // All four pointers are written without a null check, so a caller must pass a valid address
    // for each, even for figures it does not need.
    void indexCategories(unsigned int* published, unsigned int* halfBack, unsigned int* threeQuarterBack,
                         unsigned int* dead) const override
    {
        *published = *halfBack = *threeQuarterBack = *dead = 0xFFFFFFFFu;
    }
    int64_t getLiveTimeSkew() const override { return 0; }
    int64_t getRequestDelay() const override { return 0; }
    uint64_t getPieceRate() const override { return 1000000; }
    // Kept above zero, since an integer division by a zero divisor would be undefined.
    unsigned int getBlockDivisor() const override { return 10; }
    int64_t getServiceDelay() const override { return 0; }
    int64_t getLiveStartTime() const override { return 0; }

    // The calls below are swallowed without a record, so a test cannot tell from this object
    // whether they happened.
    void addPiece(unsigned int, uint64_t, unsigned int) override {}
    void updateUpRate(unsigned long) override {}
    void notifySpTokenRetry() override {}
    void logConnect(ZVPeerConn*) override {}
    void logDisconnect(ZVPeerConn*) override {}
    void lostPeerConn(ZVPeerConn*) override {}
    void onPeersConnected(bool) override {}
    ZVHttpPeerConn* newLiveHttpConn(ZVDnsResolver&, const boost::shared_ptr<ZVPeerConnListener>&,
                                    ZVCDNProfile&) override
    {
        // No connection is made and the arguments are left untouched; the caller has to cope with
        // null.
        return nullptr;
    }
    boost::shared_ptr<ZVLivePeerWatcher> newLivePeerWatcher() override
    {
        // An empty shared pointer, which tests as false; the proxy listener below is answered the
        // same way.
        return boost::shared_ptr<ZVLivePeerWatcher>();
    }
    boost::shared_ptr<ZVProxyChanListener> newProxyListener() override
    {
        return boost::shared_ptr<ZVProxyChanListener>();
    }

    // Set by the test.
    boost::shared_ptr<ZVStorage> m_storage;
    // A plain pointer that this class never deletes: the test keeps ownership and must keep the
    // manager alive while the swarm code may use it.
    ZVStorageManager* m_storageManager = nullptr;

private:
    // No constructor or setter here fills these, so every instance reports the same default
    // identity and tests cannot tell two transfers apart by it.
    ZVTorrentHash m_hash;
    std::string m_hashHex;
    std::vector<char> m_pid;
};

}  // namespace zvtest
