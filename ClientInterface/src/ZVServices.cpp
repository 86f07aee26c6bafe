/*
 * Each service call defined here writes one debug line and does nothing else with its arguments,
 * cookies included. The calls are virtual, so a derived class can replace them, and it can reach
 * the facade reference and the email switch.
 */
#include "ZVServices.h"

#include "ZVLog.h"
#include "ZVTorrentStatusService.h"

ZVServices::ZVServices(ZVCi& ci) : m_ci(ci), m_useOldEmail(false) {}

ZVServices::~ZVServices() {}

void ZVServices::findClientServices(void*) { ZVLOG_OBJ_DEBUG(this, "findClientServices queued"); }

void ZVServices::sessionEnd(const std::string&, int reasonCode, const std::string& reasonText, int, const std::string&,
                            void*)
{
    ZVLOG_OBJ_DEBUG(this, "sessionEnd %d %s queued", reasonCode, reasonText.c_str());
}

void ZVServices::downloadInProgress(uint32_t torrent, const boost::shared_ptr<ZVTorrentStatusService>&,
                                    const std::vector<char>&, int, int32_t, int perMille, void*, int kind)
{
    ZVLOG_OBJ_DEBUG(this, "downloadInProgress tor# %u %d kind %d queued", torrent, perMille, kind);
}
