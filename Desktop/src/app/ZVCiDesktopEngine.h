#pragma once

// The running client's engine: the facade ZVCi with the shell's calls
// (ZVCiAdapter) and the model's (ZVAppCiForwarder) over it, and the local
// REST API's handler. Main thread only.

#include <atomic>
#include <memory>
#include <string>

#include "DesktopEngine.h"

class ZVAppCiForwarder;
class ZVAppRest;
class ZVAppRestOut;
class ZVCi;
class ZVCiCalls;

class ZVCiDesktopEngine : public DesktopEngine {
public:
    struct Options {
        // The address the engine's sockets bind to; empty for every one.
        std::string bindAddress;
        // The facade's pause before it stops its threads, in ms (-1: its own).
        int shutdownPauseMs = -1;
    };

    ZVCiDesktopEngine();
    explicit ZVCiDesktopEngine(const Options& options);
    ~ZVCiDesktopEngine() override;

    int initApp(const std::wstring& dataFolder, const std::wstring& certFolder) override;
    void create() override;
    ZVCiCalls* calls() override;
    ZVAppCi* appCalls() override;
    void registerRestHandler(ZVApp& app, const std::string& webSiteHost) override;
    void unregisterRestHandler() override;
    bool localServerUp() override;
    ZVAppRest* rest() override { return m_rest.get(); }
    void destroy() override;
    void endApp() override;

    // The facade, for the tests and the headless parts; null when none.
    ZVCi* facade() const { return m_ci; }

private:
    Options m_options;
    ZVCi* m_ci;
    bool m_appStarted;
    std::unique_ptr<ZVCiCalls> m_calls;
    std::unique_ptr<ZVAppCiForwarder> m_appCalls;
    std::unique_ptr<ZVAppRestOut> m_restOut;
    std::unique_ptr<ZVAppRest> m_rest;
    std::shared_ptr<std::atomic<bool> > m_restAlive;
};
