#pragma once

// The application's delegate: one copy per user (a later copy hands its
// arguments to the first and ends), the launch order of the singletons, the
// quit confirmation, and the files handed to the application. Main thread
// only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

class DesktopEngine;
class LinkActions;
class ZelvoLinkHandler;
class libZelvoController;

class AppDelegate {
public:
    enum TerminateReply { TerminateCancel = 0, TerminateNow = 1 };

    // The class initialisation: true when this copy may run. A later copy
    // forwards its arguments to the running one and is told to end; when the
    // running one does not answer, the user is told another copy runs.
    static bool initialize(const std::vector<std::string>& arguments);

    // quit ends the application's main loop; engine is not owned.
    AppDelegate(DesktopEngine& engine, std::function<void()> quit);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Creates the singletons in launch order; the bridge starts the engine.
    void applicationWillFinishLaunching();
    bool applicationShouldHandleReopen();
    // The quit path: asks, and when the answer is to quit now, runs
    // applicationWillTerminate and ends the main loop.
    void terminate();
    TerminateReply applicationShouldTerminate();
    void confirmationSheetDidEnd(int returnCode);
    void terminateNow();
    void applicationWillTerminate();
    // Files and links handed over by the system or a later copy.
    bool openFiles(const std::vector<std::string>& files);
    static bool isZelvoFile(const std::string& path);

    libZelvoController* bridge() const { return m_bridge.get(); }
    // The receiver of "zelvo:" links (null before the launch).
    ZelvoLinkHandler* links() const { return m_links.get(); }

private:
    bool openPaths(const std::vector<std::string>& files);

    DesktopEngine& m_engine;
    std::function<void()> m_quit;
    std::unique_ptr<libZelvoController> m_bridge;
    // After the bridge: they go first.
    std::unique_ptr<LinkActions> m_linkActions;
    std::unique_ptr<ZelvoLinkHandler> m_links;
    bool m_terminated;
};
