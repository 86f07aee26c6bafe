#pragma once

// How a host without windows (zelvod) opens the package bytes a page had
// fetched: the bytes go to a file of the host's own, the facade opens it as
// a received transfer, the model gets its record, and the transfer starts
// into the destination (for a stream, the "managed" folder of the data
// folder; for a download without a destination, its "downloads"). Main
// thread.

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ZVResult.h"

class ZVApp;
class ZVCi;
class ZVTransferState;

// The outcome as the REST load reports it: ZV_OK with the new record and
// its number; ZV_ERR_DUPLICATE_TORRENT with the number of the transfer
// that holds the package; another failure with no record.
void ZVHeadlessLoadPackage(ZVApp& app, ZVCi& ci, const boost::filesystem::path& dataFolder,
                           const std::vector<char>& package, const std::string& password, bool p2pAllowed,
                           const boost::filesystem::wpath& destination, const std::string& transferKind,
                           ZVTransferState** transfer, ZVResult* result, unsigned* torrentNumber);
