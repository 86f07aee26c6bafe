#pragma once

#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ZVStreamTransfer.h"

class ZVStorage;
class ZVStorageManager;

namespace zvtest {

// A transfer as the local streams see it, for tests of the streams and of
// the RTMP access: a plain package of `totalSize` bytes that never expires
// and passes every key check, read from the storage and manager the test
// sets (none by default). Viewers are refused; the reports are counted.
class FakeStreamTransfer : public ZVStreamTransfer {
public:
    ZVStorage* getStorage() const override { return storage; }
    ZVStorageManager* getStorageManager() const override { return storageManager; }
    void setSequentialStart(unsigned long long offset, bool) override { sequentialStart = offset; }
    int64_t getLastPlayTime() const override { return lastPlayTime; }
    bool getStorageFlag() const override { return false; }
    std::vector<char> getEncStart() const override { return std::vector<char>(16); }
    ZVResult checkKey(ZVStreamEncrypter*) const override { return ZV_OK; }
    unsigned long long getTotalSize() const override { return totalSize; }
    bool isLive() const override { return false; }
    void notifyStreamedPackageOpen() override { ++opened; }
    ZVResult addConn(const boost::shared_ptr<ZVTransferViewer>&) override { return ZV_FAILURE; }
    void viewerClosing(ZVRtmpConn&) override {}
    void viewerClosed(ZVRtmpConn&) override {}

    ZVStorage* storage = nullptr;
    ZVStorageManager* storageManager = nullptr;
    unsigned long long totalSize = 0;
    int64_t lastPlayTime = 0;
    unsigned long long sequentialStart = 0;
    int opened = 0;
};

}  // namespace zvtest
