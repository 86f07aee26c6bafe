#pragma once

// Opens a package URL: the package is fetched off the main thread (http
// and https only, never an address of this machine or of the inner
// network, and a name is checked again once resolved) into a private
// temporary file and handed to the bridge's package opener. A URL that
// cannot be fetched ends in the "Package Download Failed" sheet, except for
// the local REST API, which is told -390 and reports it itself. Main
// thread only.

#include <functional>
#include <memory>
#include <string>

#include "PackageFetcher.h"

class ZVTransferState;
class libZelvoController;

class PackageUrlOpener {
public:
    // The outcome on the main thread: the record opened (null when none),
    // the ZVResult (meaningful for a quiet open or a failed fetch), and the
    // torrent number.
    typedef std::function<void(ZVTransferState* record, int result, unsigned torNo)> Opened;

    // fetcher: null for the one over the facade's GET, with the engine's
    // check of resolved names.
    explicit PackageUrlOpener(libZelvoController& bridge, std::unique_ptr<PackageFetcher> fetcher = nullptr);
    // Fetches still running end here; their answers are dropped.
    ~PackageUrlOpener();
    PackageUrlOpener(const PackageUrlOpener&) = delete;
    PackageUrlOpener& operator=(const PackageUrlOpener&) = delete;

    // quiet: the caller reports the outcome (no alert, no window forward).
    // opened runs later, never inside this call.
    void open(const std::string& url, const std::string& transType, const std::string& password, bool fromStream,
              const std::string& destination, bool quiet, Opened opened = Opened());
    // The quit: cancels the fetches still running and waits for their
    // workers; their answers are dropped.
    void stopFetches();

    // The sheet for a package URL that could not be fetched.
    static void packageDownloadFailed(const std::string& url);
    // Whether the engine's check lets a package URL's host be fetched once
    // its name is resolved (any thread).
    static bool resolvedHostAllowed(const std::string& url);
    // The same check of the URL as spelt, before anything is asked or
    // fetched; *why says why not ("private address", ...).
    static bool urlAllowed(const std::string& url, std::string* why);
    // Whether the openers made from now on also fetch from loopback
    // addresses (off by default; the tests' package servers listen there).
    // Private and other inner addresses stay refused.
    static void setAllowLoopback(bool on);

private:
    libZelvoController& m_bridge;
    std::unique_ptr<PackageFetcher> m_fetcher;
};
