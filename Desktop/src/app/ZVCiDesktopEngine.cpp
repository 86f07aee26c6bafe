#include "ZVCiDesktopEngine.h"

#include <boost/shared_ptr.hpp>

#include "ZVAppCiForwarder.h"
#include "ZVAppRest.h"
#include "ZVAppRestHandlerMaker.h"
#include "ZVAppCiRestOut.h"
#include "ZVCertDb.h"
#include "ZVCi.h"
#include "ZVProtocol.h"
#include "ZVServiceAddresses.h"
#include "ZVCiAdapter.h"
#include "ShellContext.h"
#include "ZVServices.h"

ZVCiDesktopEngine::ZVCiDesktopEngine() : ZVCiDesktopEngine(Options()) {}

ZVCiDesktopEngine::ZVCiDesktopEngine(const Options& options)
    : m_options(options), m_ci(nullptr), m_appStarted(false)
{
}

ZVCiDesktopEngine::~ZVCiDesktopEngine()
{
    destroy();
    endApp();
}

int ZVCiDesktopEngine::initApp(const std::wstring& dataFolder, const std::wstring& certFolder)
{
    const ZVResult r = ZVCi_initApp(boost::filesystem::wpath(dataFolder), boost::filesystem::wpath(certFolder));
    m_appStarted = true;
    // A service of the user's choice speaks its own namespace and is
    // checked against its own CA; set before any network thread runs.
    const ShellContext& c = shellContext();
    if (!c.serviceNamespace.empty())
        ZVProtocol::setServiceNamespace(c.serviceNamespace);
    if (!c.serviceCa.empty())
        g_certFileName = c.serviceCa;
    return r;
}

void ZVCiDesktopEngine::create()
{
    if (m_ci)
        return;
    // Discovery asks with the guest's credentials, a setting of the build.
    ZVServices::setGuestLogin(shellContext().guestWord);
    m_ci = ZVCi_create();
    if (!m_options.bindAddress.empty()) {
        ZVCoreOptions core;
        core.bindAddress = m_options.bindAddress;
        m_ci->setCoreOptions(core);
    }
    const ShellContext& c = shellContext();
    if (!c.serviceAddress.empty())
        m_ci->getServiceAddresses().setAddressOf(
            "FindServices", c.serviceAddress, c.serviceNamespace.empty() ? ZVCi_getServiceNamespace() : c.serviceNamespace);
    if (m_options.shutdownPauseMs >= 0)
        m_ci->setShutdownPauseMs(static_cast<uint32_t>(m_options.shutdownPauseMs));
    m_calls = makeZVCiAdapter(m_ci);
    m_appCalls.reset(new ZVAppCiForwarder(m_ci));
}

ZVCiCalls* ZVCiDesktopEngine::calls() { return m_calls.get(); }

ZVAppCi* ZVCiDesktopEngine::appCalls() { return m_appCalls.get(); }

void ZVCiDesktopEngine::registerRestHandler(ZVApp& app, const std::string& webSiteHost)
{
    if (m_ci == nullptr || m_rest)
        return;
    m_restOut.reset(new ZVAppCiRestOut(*m_ci));
    m_rest.reset(new ZVAppRest(app, *m_restOut));
    m_rest->SetWebSite(webSiteHost);
    m_restAlive = std::make_shared<std::atomic<bool> >(true);
    // The model installs its handler through its facade; what comes back
    // later (zones, package fetches) is posted through the facade too, and
    // dropped once the flag is down.
    app.SetRestHandlerFactory(std::make_shared<ZVAppRestHandlerMaker>(*m_rest, m_restAlive));
    app.RegisterRestHandler();
}

bool ZVCiDesktopEngine::localServerUp()
{
    return m_ci != nullptr && m_ci->isLocalServerUp();
}

void ZVCiDesktopEngine::unregisterRestHandler()
{
    // The engine may keep its handler past this: the flag makes whatever
    // it still hands over a no-op.
    if (m_restAlive)
        m_restAlive->store(false);
}

void ZVCiDesktopEngine::destroy()
{
    if (m_ci == nullptr)
        return;
    unregisterRestHandler();
    m_calls.reset();
    m_appCalls.reset();
    if (m_ci->isRunning())
        m_ci->shutdown();
    ZVCi_destroy(m_ci);
    m_ci = nullptr;
    // The dispatcher goes after the facade, whose threads could still hand
    // it a request until then.
    m_rest.reset();
    m_restOut.reset();
}

void ZVCiDesktopEngine::endApp()
{
    if (!m_appStarted)
        return;
    m_appStarted = false;
    ZVCi_endApp();
}
