#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVBuf.h"
#include "ZVPackageFile.h"
#include "ZVResult.h"
#include "ZVTorrentHash.h"

class ZVMetaInfo;

// What a record's package files say about its content: read from the
// package copy (and, for a package sent from here, the absolute package file
// naming the sources), without touching the record. The packaging thread
// reads one for the record it built and hands it to the main thread, which
// applies it; a record rebuilding its list on the main thread reads and
// applies at once.
class ZVPackageListing {
public:
    typedef std::map<std::string, boost::shared_ptr<ZVBuf> > Attributes;
    typedef std::list<boost::shared_ptr<ZVPackageFile> > Files;

    ZVPackageListing();

    // relFile must be set, and one of absFile and dstDir; passwordHash is
    // empty or 64 bytes; torrentNo names the record in log lines. relRead,
    // when given, is relFile as its opener already read it.
    ZVResult read(const boost::filesystem::wpath& relFile, const boost::filesystem::wpath& absFile,
                  const boost::filesystem::wpath& dstDir, const std::vector<char>& passwordHash, uint32_t torrentNo,
                  const boost::shared_ptr<ZVMetaInfo>& relRead = boost::shared_ptr<ZVMetaInfo>());

    // The package copy was read: its announce URL is known.
    bool m_read;
    // Its fields were taken over (the files may still be partial when the
    // result is a failure).
    bool m_taken;
    std::string m_announce;
    std::wstring m_comment;
    std::wstring m_infoName;
    ZVTorrentHash m_hash;
    uint64_t m_totalLength;
    uint64_t m_creationDate;
    Attributes m_attributes;
    uint32_t m_version;
    Files m_files;
};
