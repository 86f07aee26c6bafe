#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"
#include "ZVPackageListing.h"
#include "ZVPackager.h"
#include "ZVResult.h"

// One run of a record's packaging thread: what it packages, taken from the
// record on the main thread before the thread starts, and what came of it,
// written by the thread before its final event and read by the main thread
// only after it has taken that event from the queue. The thread touches no
// other field of the record, so the main thread may read the record (save
// the state file, list it) at any time meanwhile.
struct ZVPackagingJob {
    ZVPackagingJob() : torrentNo(0), result(ZV_OK) {}

    // Inputs.
    ZVPackagerFileList sources;
    ZVPackagerFileList relativeNames;
    std::wstring name;
    boost::filesystem::wpath userFile;
    boost::filesystem::wpath relFile;
    boost::filesystem::wpath absFile;
    boost::filesystem::wpath encryptedCopy;
    std::wstring comment;
    ZVPackagerAttributes attributes;
    // Shared with attributes; the packager encrypts them in place.
    boost::shared_ptr<ZVBuf> keyCheck;
    boost::shared_ptr<ZVBuf> passwordCheck;
    std::vector<char> passwordHash;
    uint32_t torrentNo;

    // Outcome.
    ZVResult result;
    ZVPackageListing listing;
};
