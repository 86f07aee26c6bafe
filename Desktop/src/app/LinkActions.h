#pragma once

// What "zelvo:" links do in the running client, over the bridge: package
// URLs are fetched off the main thread and handed to the package opener,
// channels are added with automatic downloads off, the composer and the
// sign-in window are filled in. Main thread only.

#include <memory>

#include "PackageFetcher.h"
#include "ZelvoLinkActions.h"

class PackageUrlOpener;
class libZelvoController;

class LinkActions : public ZelvoLinkActions {
public:
    // fetcher: null for the one over the facade's GET.
    LinkActions(libZelvoController& bridge, std::unique_ptr<PackageFetcher> fetcher = nullptr);
    ~LinkActions() override;

    bool coreReady() override;
    bool engineFailed() override;
    ui::Window* sheetParent() override { return nullptr; }
    void openPackageUrl(const std::string& url, const std::string& transType, bool fromStream) override;
    bool packageUrlAllowed(const std::string& url, std::string* why) override;
    void subscribe(const std::string& url, int keep, bool askDemographic) override;
    void compose(const std::string& address, const std::string& subject, const std::string& message) override;
    void composeForChannel(const std::string& channel, const std::string& token, const std::string& title,
                           const std::string& desc) override;
    void showSignIn(const std::optional<std::string>& user) override;

    // The local player address of a streamed transfer's first file: the
    // 64-character transfer id of the info hash and the file's name, the
    // characters a URL path does not allow percent-encoded.
    static std::string playerUrl(const std::string& infoHash, const std::wstring& fileName);
    // The opener of package URLs that the links use; the banner's package
    // downloads take it too, through the bridge.
    PackageUrlOpener& urlOpener() { return *m_urlOpener; }

private:
    libZelvoController& m_bridge;
    std::unique_ptr<PackageUrlOpener> m_urlOpener;
};
