/*
 * Supplies the optional facade calls for an engine that is not running: queries report nothing
 * found, updates return ZV_ERR_ZVCI_STOPPED, and zone cookies therefore stay with the caller.
 */
#include "ZVAppRestOut.h"

#include "ZVAppRestQuery.h"

bool ZVAppRestOut::transferInfo(uint32_t, ZVAppTransferInfo*) { return false; }

ZVResult ZVAppRestOut::setP2P(uint32_t, bool) { return ZV_ERR_ZVCI_STOPPED; }

bool ZVAppRestOut::channelSubscribed(const std::string&) { return false; }

void ZVAppRestOut::cancelChannel(const std::string&) {}

ZVResult ZVAppRestOut::joinZone(const std::string&, const std::string&, void*) { return ZV_ERR_ZVCI_STOPPED; }

ZVResult ZVAppRestOut::leaveZone(const std::string&, const std::string&, void*) { return ZV_ERR_ZVCI_STOPPED; }
