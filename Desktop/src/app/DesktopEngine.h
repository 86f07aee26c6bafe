#pragma once

// The engine as the bridge starts and stops it: the process-wide start of
// the client library, the facade, the facade calls of the shell and of the
// application model over it, and the local REST API's registration. The
// running client uses ZVCiDesktopEngine; the headless tests a fake. Main
// thread only.

#include <string>

class ZVApp;
class ZVAppRest;
class ZVAppCi;
class ZVCiCalls;

class DesktopEngine {
public:
    virtual ~DesktopEngine() {}
    // ZVCi_initApp: once per process, before create.
    virtual int initApp(const std::wstring& dataFolder, const std::wstring& certFolder) = 0;
    // ZVCi_create: the facade, not yet running.
    virtual void create() = 0;
    // The facade's calls; null before create and after destroy.
    virtual ZVCiCalls* calls() = 0;
    virtual ZVAppCi* appCalls() = 0;
    // The application's REST handler joins the running engine; the REST
    // shutdown call and the pages of webSiteHost may change state.
    virtual void registerRestHandler(ZVApp& app, const std::string& webSiteHost) = 0;
    // Whether the engine's local server got its port (streams and the REST
    // API live there); engines without one have nothing to miss.
    virtual bool localServerUp() { return true; }
    // From here on the REST handler hands nothing more to the application.
    virtual void unregisterRestHandler() = 0;
    // The REST dispatcher while a handler is registered (the shell's open
    // and subscribe answers go through it); null for engines without one.
    virtual ZVAppRest* rest() { return nullptr; }
    // ZVCi_destroy.
    virtual void destroy() = 0;
    // ZVCi_endApp: closes the log.
    virtual void endApp() = 0;
};
