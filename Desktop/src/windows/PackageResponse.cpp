/*
 * Passes a web view's response to the window bridge only after its type, the click, the address
 * and the user's answer have each been checked.
 */
#include "PackageResponse.h"

#include <algorithm>
#include <cctype>

#include "Alert.h"
#include "Dialogs.h"
#include "WindowBridge.h"

namespace {
std::string packageResponseLower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
} // namespace

bool PackageResponse::isPackage(const std::string& mimeType)
{
    return packageResponseLower(mimeType) == "application/x-zelvo";
}

bool PackageResponse::isWebAddress(const std::string& url)
{
    const std::string l = packageResponseLower(url.substr(0, 8));
    return l.compare(0, 7, "http://") == 0 || l.compare(0, 8, "https://") == 0;
}

bool PackageResponse::offer(const std::string& url, const std::string& mimeType, bool userClicked)
{
    // These tests come before the prompt, so a refused response never asks the user anything.
    if (!isPackage(mimeType) || !userClicked || !isWebAddress(url))
        return false;
    if (Dialogs::dialogsDownloadPrompt("") != ui::AlertFirstButton)
        return false;
    if (WindowBridge* b = windowBridge()) {
        b->openZelvoFromURL(url);
        return true;
    }
    return false;
}
