#include "ZVServices.h"

#include "ZVLog.h"

ZVServices::ZVServices(ZVCi& ci) : m_ci(ci), m_useOldEmail(false) {}

ZVServices::~ZVServices() {}

void ZVServices::findClientServices(void*) { ZVLOG_OBJ_DEBUG(this, "findClientServices queued"); }

void ZVServices::sessionEnd(const std::string&, int reasonCode, const std::string& reasonText, int, const std::string&,
                            void*)
{
    ZVLOG_OBJ_DEBUG(this, "sessionEnd %d %s queued", reasonCode, reasonText.c_str());
}
