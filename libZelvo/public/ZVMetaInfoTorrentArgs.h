#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVTransferArgs.h"

class ZVMetaInfo;

// What names a package transfer's content: its package files.
struct ZVMetaInfoFiles {
    boost::filesystem::wpath packageFile;
    // The copy peers get of a package sent from here (else empty).
    boost::filesystem::wpath secondPackageFile;
    // packageFile as its opener already read it: the transfer takes it over
    // instead of reading the file again, and the opener no longer touches
    // it. Null: the transfer reads packageFile.
    boost::shared_ptr<ZVMetaInfo> metaInfo;
};

// A package transfer's creation: the shared fields and its package files.
struct ZVMetaInfoTorrentArgs : ZVTransferArgs, ZVMetaInfoFiles {
};
