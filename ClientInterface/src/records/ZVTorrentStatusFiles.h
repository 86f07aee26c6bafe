#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>

class ZVTorrentStatus;

// What a transfer record's transfer has on disk, and what may go of it: its
// package files (the one kept in the data folder and a sent package's own),
// the partial files of a download, the received content (never a sent
// package's originals, nor a file that lay in the folder before the
// transfer), whether any of it is missing, whether the destination's volume
// has room for it. Made for one call on the record; main thread.
class ZVTorrentStatusFiles : private boost::noncopyable {
public:
    explicit ZVTorrentStatusFiles(const ZVTorrentStatus& record) : m_record(record) {}

    void deleteZelvos();
    void deletePartialFiles();
    // The partial files, the package files, and the user's package file
    // when it lies in the data folder.
    void cleanup(const boost::filesystem::wpath& dataDirectory);
    void deleteAll();
    bool missing() const;
    // Free space of the destination's volume against what the content needs.
    bool diskSpaceFor() const;

    // Removes a file, logging (not reporting) a failure.
    static void removeLogged(const boost::filesystem::wpath& path);
    // The name a download's file has until it is complete.
    static boost::filesystem::wpath partialOf(const boost::filesystem::wpath& path);

private:
    const ZVTorrentStatus& m_record;
};
