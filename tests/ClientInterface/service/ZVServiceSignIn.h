#pragma once

// A facade signed in to the tests' stand-in service over HTTPS: the
// process-wide settings the service client needs for it (the service's
// namespace, the test CA, a guest word), put back when the session object
// goes, and a sign-in whose discovery names the services a test uses.

#include <string>
#include <vector>

#include "ZVCertDb.h"
#include "ZVCi.h"
#include "ZVCoreMsg.h"
#include "ZVProtocol.h"
#include "ZVServiceAddresses.h"
#include "ZVServiceTestSupport.h"
#include "ZVServices.h"

namespace zvservicetest {

class ServiceSession {
public:
    static constexpr const char* kNamespace = "http://127.0.0.1/services/0.8.0";

    explicit ServiceSession(const TestService& service) : m_service(service)
    {
        ZVProtocol::setServiceNamespace(kNamespace);
        g_certFileName = service.pki.cert("ca");
        ZVServices::setGuestLogin("guest");
    }
    ~ServiceSession()
    {
        ZVServices::setGuestLogin("");
        g_certFileName.clear();
        ZVProtocol::setServiceNamespace(ZVCi_getServiceNamespace());
    }
    ServiceSession(const ServiceSession&) = delete;
    ServiceSession& operator=(const ServiceSession&) = delete;

    std::string url(const std::string& name) const { return m_service.https("/services/" + name); }

    // Discovery names SessionStart and the given services; the session
    // opens; the events of the sign-in are taken and destroyed. True once
    // the facade is logged in.
    bool signIn(ZVCi* ci, const std::vector<std::string>& names) const
    {
        std::string items;
        for (const std::string& n : names)
            items += "<item xmlns=''><name>" + n + "</name><address>" + url(n) + "</address></item>";
        items += "<item xmlns=''><name>SessionStart</name><address>" + url("SessionStart") + "</address></item>";
        if (!m_service.script("/services/FindServices", "\"result\": \"FindServicesResult\", \"inner\": \"<Services>" +
                                                            items + "</Services>\"") ||
            !m_service.script("/services/SessionStart", "\"result\": \"SessionStartResult\", \"inner\": "
                                                        "\"<sessionId>s1</sessionId>\", \"session\": \"s1\""))
            return false;
        ci->getServiceAddresses().setAddressOf("FindServices", url("FindServices"), kNamespace);
        ci->login("user", "pw", nullptr);
        return zvtest::waitUntil(
            [&] {
                ZVCoreMsg* m = nullptr;
                while (ci->getCoreMessageTimeout(&m, 20) != ZV_ERR_TIMEOUT && m != nullptr)
                    ZVCoreMsg_destroy(m);
                return ci->isLoggedIn();
            },
            20000);
    }

private:
    const TestService& m_service;
};

} // namespace zvservicetest
