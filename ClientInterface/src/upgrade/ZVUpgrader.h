#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>

#include "ZVBuildId.h"
#include "ZVResult.h"
#include "ZVRuntime.h"

class ZVCi;
class ZVHttpRequest;
class ZVStanza;
class ZVUpgraderTriggers;
class ZVXmlFormatConsts;
struct ZVCoreMsg;

// Receives upgrades of the program as packages: takes an offer of a newer
// build of the same platform and channel from the legal source, fetches
// its package file over HTTPS from that source's host with its detached
// Ed25519 signature beside it (refusing the offer whole when the signature
// is missing or not the upgrade key's), downloads the package privately and tells the application where the new installer
// lies (ZV_XMPP_UPGRADEAVAILABLE); nothing here runs it. The private
// transfer seeds for the offer's seed duration and is then suspended.
// Main thread only.
class ZVUpgrader : private boost::noncopyable {
public:
    // The transfer operations the private download needs, given by the
    // facade that has them (results as the facade's). Until they are set
    // the upgrader stops at a fetched package file.
    struct Transfers {
        // Starts (or finds: ZV_ERR_DUPLICATE_TORRENT with its number) the
        // private transfer of the package into the folder.
        std::function<ZVResult(const boost::filesystem::wpath& package, const boost::filesystem::wpath& folder,
                               uint32_t* torrent)>
            startPrivate;
        std::function<ZVResult(uint32_t torrent)> resume;
        std::function<ZVResult(uint32_t torrent)> suspend;
        // Cancels the transfer and deletes its files.
        std::function<ZVResult(uint32_t torrent)> cancel;
        // The source path of the transfer's first file; empty when it lists
        // none (or is unknown).
        std::function<boost::filesystem::wpath(uint32_t torrent)> firstFile;
    };

    // Bodies of package files beyond this are refused.
    static constexpr uint32_t MAX_PACKAGE_BYTES = 1024u * 1024u;
    static constexpr int32_t DEFAULT_SEED_SECONDS = 259200;

    // The Ed25519 public key (32 bytes as 64 hexadecimal digits) whose
    // detached signature every upgrade package must carry, fetched beside
    // it at its URL with ".sig" appended (64 raw bytes). A setting with a
    // built-in default; false (and the key kept) for text that is no key.
    static bool setSigningKey(const std::string& hex);
    static std::string signingKey();
    // Whether the signature is that key's over the bytes.
    static bool signatureValid(const std::string& bytes, const std::string& signature);

    explicit ZVUpgrader(ZVCi& ci);
    ~ZVUpgrader();

    void setTransfers(const Transfers& transfers) { m_transfers = transfers; }
    // The facade's own operations (the default).
    void useFacadeTransfers();

    // The "UpgradeState" element of the state file (null: the defaults);
    // -1 once initialize has run.
    int load(const ZVStanza* stanza);
    // -1 (nothing written) without a running build id.
    int save(std::ostream& out, int indent) const;

    void initialize();
    void stateLoaded();
    void setLegalSource(const std::string& source);
    void start();
    void upgradeArrived(ZVCoreMsg* msg);
    // True when the finished HTTP request was the upgrader's own.
    bool httpResult(ZVCoreMsg* msg);
    // A ZV_MSG_DOWNLOAD_PERCENT of the private transfer.
    void downloadPercent(ZVCoreMsg* msg);
    // The same for the progress the facade takes from the engine's reports.
    void downloadPercent(uint32_t torrent, int32_t perMille);
    // Once a second, from the facade's tick.
    void tick();
    void checkUpgradeAvailable();
    void stop();
    void shutdown();
    void clear();
    void killOldFiles();

    // State, for the facade and tests.
    bool hasOffer() const { return m_hasOffer; }
    const ZVBuildId& offerBuild() const { return m_offerBuild; }
    const std::string& packageUrl() const { return m_packageUrl; }
    const boost::filesystem::wpath& packageFile() const { return m_packageFile; }
    const boost::filesystem::wpath& contentFolder() const { return m_contentFolder; }
    uint32_t privateTorrent() const { return m_privateTorrent; }
    bool finished() const { return m_finished; }
    int32_t seedDuration() const { return m_seedDuration; }
    PRTime stopAt() const { return m_stopAt; }
    bool fetching() const { return m_request != nullptr; }
    const std::string& legalSource() const { return m_legalSource; }
    // Replaces the running build's identifier (tests).
    void setRunningBuildForTest(const std::string& text);

private:
    bool consumeHttpResult(ZVCoreMsg* msg);
    bool sendRequest(const std::string& url, uint32_t maxBytes);
    // The package checked against its signature: written and started, or
    // the offer refused.
    void takeSignedPackage(const std::string& signature);
    void dropRequest();
    // A folder named by the state file is deleted only when it is one of
    // ours: a non-empty path directly inside the data directory.
    bool ownFolder(const boost::filesystem::wpath& folder) const;
    bool packageUrlAllowed(const std::string& url) const;

    ZVCi& m_ci;
    Transfers m_transfers;
    std::string m_legalSource;
    bool m_hasRunningBuild;
    ZVBuildId m_runningBuild;
    bool m_hasOffer;
    ZVBuildId m_offerBuild;
    std::string m_packageUrl;
    std::unique_ptr<ZVHttpRequest> m_request;
    uint64_t m_requestSerial;
    // The fetched package while its signature is fetched.
    std::string m_unsignedPackage;
    bool m_fetchingSignature = false;
    // What the fetch's triggers saw (redirects), owned by the request.
    ZVUpgraderTriggers* m_triggers;
    boost::filesystem::wpath m_packageFile;
    uint32_t m_privateTorrent;
    boost::filesystem::wpath m_contentFolder;
    bool m_finished;
    int32_t m_seedDuration;
    PRTime m_stopAt;
    boost::filesystem::wpath m_upgradeFile;
    std::string m_userMsg;
    bool m_major;
    bool m_initialized;
    bool m_stateLoaded;
};
