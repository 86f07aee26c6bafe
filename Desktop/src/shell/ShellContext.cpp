/*
 * Holds the shell's one context and builds addresses from it.
 */
#include "ShellContext.h"

#include <cstdlib>

ShellContext& shellContext()
{
    static ShellContext c;
    // Checked on each call, so a context whose exitProcess was emptied gets the default again.
    if (!c.exitProcess)
        c.exitProcess = [](int status) { std::exit(status); };
    return c;
}

std::string shellLocalServerAddress()
{
    return "http://localhost:" + std::to_string(shellContext().localServerPort);
}

std::string shellSiteLink(const std::string& scheme, const std::string& path)
{
    std::string site = shellContext().webSiteAddress;
    const size_t sep = site.find("://");
    if (sep != std::string::npos)
        site = site.substr(sep + 3);
    // Trailing slashes go because path brings its own leading "/"; the stored scheme was cut above
    // in favour of the caller's.
    while (!site.empty() && site.back() == '/')
        site.pop_back();
    return scheme + "://" + site + path;
}
