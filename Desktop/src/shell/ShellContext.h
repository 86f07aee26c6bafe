#pragma once

#include <functional>
#include <string>

namespace ui {
class AlertPresenter;
class Application;
}
class ZVCiCalls;

// What the shell's classes of class methods need beyond the platform
// services: the facade, the alerts, and the build's settings. Installed at
// launch or by a test; not owned.
struct ShellContext {
    ZVCiCalls* ci = nullptr;
    ui::AlertPresenter* alerts = nullptr;
    ui::Application* application = nullptr;
    // The product web site ("http://www.example.test"); paths below "/link/" are appended.
    std::string webSiteAddress;
    // The banner server (scheme and host, no trailing "/").
    std::string bannerServerAddress = "http://ads.zelvo.test";
    // The folder of the application's own files (the offline banner page).
    std::string resourcesFolder;
    // The bundle's version ("CFBundleVersion") and the build identifier.
    std::string bundleVersion = "2.5.1.4";
    std::string buildId = "MG 36944";
    // The port of the engine's local HTTP and RTMP server on the loopback
    // interface; a test gives one of its own.
    unsigned short localServerPort = 60513;
    // The central service's discovery address, the namespace of its
    // messages and the CA file its TLS is checked against, when the user
    // named them at start; empty for the built-in ones.
    std::string serviceAddress;
    std::string serviceNamespace;
    std::string serviceCa;
    // The account name and password the guest signs in with.
    std::string guestWord = "pebblyhut";
    // Ends the process; a test replaces it to see the call.
    std::function<void(int status)> exitProcess;
};

ShellContext& shellContext();

// A page of the web site with the scheme given ("https" for pages that
// carry an account's data): scheme + "://" + the site's host + path.
std::string shellSiteLink(const std::string& scheme, const std::string& path);

// The engine's local server as this client runs it: "http://localhost:"
// and the port it was given, not the default one.
std::string shellLocalServerAddress();
