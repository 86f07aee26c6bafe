#pragma once

// The checks that stand between outside input and the disk or the network
// when a package arrives: which package URLs the client fetches, how the
// temporary copy of a fetched package is made, how a channel's title
// becomes a folder name, which file a package may name as the one to open,
// and which received files are only ever revealed.

#include <string>
#include <vector>

class PackageSafety {
public:
    // Whether a package URL may be fetched: http or https with a host that
    // is neither a name of this machine nor a loopback, private, link-local
    // or otherwise non-public address literal (the local REST API listens on
    // 127.0.0.1). A host name is checked again, once resolved, with
    // isPublicAddress.
    static bool isFetchableUrl(const std::string& url);
    // The host of an http(s) URL, lower-case, without brackets, user or
    // port; empty when the URL is not http(s) or has no host.
    static std::string urlHost(const std::string& url);
    // Whether a numeric address (IPv4 in any form inet_aton reads, or IPv6)
    // is public; false for a text that is no address.
    static bool isPublicAddress(const std::string& literal);

    // Creates a new private temporary file in folder (mkstemp); its path in
    // path. The descriptor, or -1 when none could be made. With a name, the
    // file has that name inside a new private folder of its own (mkdtemp)
    // in folder, which goes with removeTempPackageFile.
    static int makeTempPackageFile(const std::string& folder, std::string& path,
                                   const std::string& name = std::string());
    static void removeTempPackageFile(const std::string& folder, const std::string& path);
    // The name a package fetched from url is kept under while it is
    // opened: the URL path's last part in letters, digits, ".", "-", "_"
    // and blanks (others become "_"; no leading dot), ending in ".zelvo";
    // "package.zelvo" when nothing is left.
    static std::string packageFileNameOfUrl(const std::string& url);

    // A channel title as one folder name: "/" and ".." removed, NUL bytes
    // removed; "Channel" when nothing usable is left.
    static std::string channelFolderName(const std::string& title);

    // Whether a package's "keyfile" value names one of its files (their
    // names inside the package); an absolute name or one with a ".."
    // component never does.
    static bool isFileOfTransfer(const std::string& keyfile, const std::vector<std::string>& fileNames);

    // Whether a received file must be revealed rather than opened: programs
    // (executable mode, an executable format or a "#!" script), scripts and
    // launchers by extension, and .desktop entries.
    static bool mustReveal(const std::string& path);
};
