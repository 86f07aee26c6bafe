#pragma once

// The answers of the REST calls about one transfer: what the package is
// ("/rest/transfer.info"), the names of its files ("/rest/transfer.files"),
// whether the desktop opened it ("/rest/transfer.open"), and its status
// after a pause or resume ("/rest/transfer.pause", ".resume"). They are built
// from the model's record and what the facade keeps of the transfer, which
// the dispatcher reads through its ZVAppRestOut. Main thread.

#include <cstdint>
#include <string>
#include <vector>

#include "ZVAppRestStatus.h"
#include "ZVJsonResponse.h"
#include "ZVResult.h"

class ZVTransferState;

// What the facade keeps of a transfer that the info and files answers and
// the update gate read.
struct ZVAppTransferInfo {
    struct File {
        std::string name;  // inside the package, UTF-8
        std::string path;  // on disk, UTF-8
        uint64_t size = 0;
    };
    std::string packageId;
    std::string key;  // the package key's bytes, empty when there is none
    std::string packageUrl;
    std::string packager;
    uint64_t creationDate = 0;  // microseconds since 1970, 0 when unknown
    std::vector<File> files;
    bool sequential = false;
    uint64_t streamRate = 0;
    uint64_t idleRate = 0;
    std::string cdn;
    // Tri-state values: 2 until set, 1 is true.
    int32_t httpEncrypted = 2;
    int32_t encryptOnDisk = 2;
    int32_t noP2PPermitted = 2;
    int32_t zoneId = -1;
    uint64_t expireAt = 0;  // microseconds since 1970, 0 when none
    int32_t downloadsToExpire = INT32_MIN;
    int32_t playsToExpire = INT32_MIN;
    // How the transfer was started: "REST" when a REST call loaded it.
    std::string transferType;
    bool startedOnce = false;
    bool completed = false;
};

// The moment in UTC, as pages parse it whatever the machine's zone and
// language: "Sun, 09 Sep 2001 01:46:40 -0000"; fractions of a second are
// dropped.
std::string ZVAppFormatTime(uint64_t microseconds);

// The info object. The package key and the HTTP source go only to a caller
// with a validated token: the key would undo the package's password.
ZVJsonResponse::ObjectValue CreateJsonTransferInfoObject(const ZVTransferState& transfer,
                                                         const ZVAppTransferInfo& info, bool tokenValid);

// The files answer: transfer may be null; info is null when the facade
// does not know the transfer (no names then). absolute gives the paths on
// disk instead of the names in the package; ZV_ERR_REST_DENIED answers 902
// and names nothing.
ZVAppRestAnswer CreateJsonTransferFiles(const ZVTransferState* transfer, const ZVAppTransferInfo* info,
                                        bool absolute, ZVResult result, const std::string& callback,
                                        const std::string& format);

// The open answer: 901 without a transfer, 401 when result is ZV_OK, 411
// otherwise; then "procid".
ZVAppRestAnswer CreateJsonOpenStatus(const ZVTransferState* transfer, ZVResult result, const std::string& callback,
                                     const std::string& format, uint64_t procid);
