/*
 * Latches a flag once a response header named Location arrives, whatever its letter case.
 */
#include "ZVUpgraderTriggers.h"

#include <strings.h>

void ZVUpgraderTriggers::runHeaderTrigger(ZVHttpRequest*, const char* name, const char*)
{
    if (name != nullptr && strcasecmp(name, "Location") == 0)
        m_redirected = true;
}
