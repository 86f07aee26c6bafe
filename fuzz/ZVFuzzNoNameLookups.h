#pragma once

// For the targets whose clients dial what the input names (a redirect's
// Location, say): the process's getaddrinfo resolves numeric addresses and
// "localhost" only, and refuses every other name at once, so no input makes
// a run ask the system's resolver (or wait on it) for a host.
#include <dlfcn.h>
#include <netdb.h>
#include <strings.h>

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res)
{
    typedef int (*Real)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (real == nullptr)
        return EAI_FAIL;
    if (node != nullptr && strcasecmp(node, "localhost") == 0)
        node = "127.0.0.1";
    struct addrinfo numeric = {};
    if (hints != nullptr)
        numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    return real(node, service, &numeric, res);
}
