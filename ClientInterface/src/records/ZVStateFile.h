#pragma once

// The state file "zelvo.save" as bytes and as a document: parsing with the
// repair of an old writer's defect, the root and version checks, the facade's
// scalar settings in both directions, the number readers its elements need,
// and the whole-file write through a temporary file. The facade (ZVCiState.cpp)
// decides what goes in and what is read back; this keeps the file safe.

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVAttrList.h"
#include "ZVResult.h"

class ZVStanza;

class ZVStateFile {
public:
    // The facade's own values, lines 2 to 10 and 14 of the file.
    struct Settings {
        uint32_t ulRate = 0;
        bool ulRateSet = false;
        boost::posix_time::ptime lastProfileTime;
        // Read side only: written as the time of the save.
        boost::posix_time::ptime saveTime;
        // Written only when not empty (a session is open).
        std::string sessionId;
        uint16_t corePort = 0;
        bool corePortSet = false;
        double crashReportRate = 1.0;
        std::map<int32_t, std::string> zoneKeys;
        bool zoneKeysSet = false;
        ZVAttrList attributes;
        std::vector<char> savedPid;
    };

    // A parsed file: its root and version.
    struct Document {
        boost::shared_ptr<ZVStanza> root;
        unsigned int major = 0;
        unsigned int minor = 0;
    };

    // Parses a whole file held in memory: the document, else (files up to
    // 1,000,000 bytes) the same with the old upgrader's defect repaired, a
    // closing "/GettingBuild>" missing its "<"; then root and version.
    // ZV_OK; ZV_ERR_IO_ERROR when it does not parse; ZV_ERR_PARSING_CONTENT
    // for another root; ZV_ERR_UNRECOGNIZED_VERSION for a version other than
    // 1.0 to 1.2. The document is empty unless ZV_OK.
    static ZVResult parse(const char* data, size_t length, Document* out);
    // The same for a file on disk (ZV_ERR_IO_ERROR when it cannot be read;
    // *missing tells a file that is not there from one that is damaged).
    static ZVResult readFile(const boost::filesystem::wpath& path, Document* out, bool* missing);

    // The settings found among the root's children; missing, empty and
    // malformed values (numbers that do not fit their fields among them)
    // leave the defaults, a "Set" flag says which were there.
    static void readSettings(const ZVStanza& root, Settings* out);

    // Lines 1 to 10 (root, version, settings, zone keys, attributes) and
    // the closing lines 14 and 15 (saved peer id, root); the caller writes
    // the transfer, upgrader and channel elements between them.
    static void writeHead(std::stringstream& out, const Settings& s, const boost::posix_time::ptime& now);
    static void writeTail(std::stringstream& out, const Settings& s);

    // Writes text whole into tmp (created 0600), flushes it to the disk,
    // keeps the current file's bytes as prev (a hard link), renames tmp
    // over path and flushes the folder, so that path always names a whole
    // file, old or new. ZV_ERR_IO_ERROR (logged) when tmp cannot be written
    // (path unchanged, tmp removed) or the rename fails (tmp kept: it holds
    // the newest state, and the next start takes it).
    static ZVResult writeAtomically(const boost::filesystem::wpath& path, const boost::filesystem::wpath& tmp,
                                    const boost::filesystem::wpath& prev, const std::string& text);

    // Element text and attribute values: the XML specials escaped and every
    // non-ASCII character as a reference, so that any bytes (also bytes that
    // are not UTF-8) leave the file well-formed.
    static std::string escape(const std::string& text);
    // The crash-report rate is a share of reports, so 0 to 1; what lies
    // outside (a service's or a damaged file's value) is taken as the
    // nearest end, and a value that is not a number as the default 1.
    // Written with six decimals, any such rate reads back as written.
    static double clampCrashReportRate(double rate);

    // Number readers for outside text; false (value untouched) when the
    // text does not match or the number does not fit.
    // "\s*(\d+)\s*" up to max.
    static bool readUnsigned(const std::string& text, uint64_t max, uint64_t* value);
    // "\s*(-?\d+)\s*" within [min, max].
    static bool readSigned(const std::string& text, int64_t min, int64_t max, int64_t* value);
    // C atoi: optional blanks, optional sign, leading digits (0 when none);
    // false when the digits do not fit [min, max].
    static bool readAtoi(const std::string& text, int64_t min, int64_t max, int64_t* value);
};
