#pragma once

#include <string>

// A response of a web view inside the client (the banner, the interstitial
// ad) that the view does not show: a package file ("application/x-zelvo")
// opens only when a click of the user led to it, it comes from a web
// address, and the user says yes once more, so that a page can never start
// a download by itself. Every other response is refused. Main thread only.
class PackageResponse {
public:
    // Whether the response is a package file (whatever the user answered).
    static bool isPackage(const std::string& mimeType);
    // Offers the package to the user and opens it through the windows'
    // bridge; true when it was opened.
    static bool offer(const std::string& url, const std::string& mimeType, bool userClicked);
    static bool isWebAddress(const std::string& url);
};
