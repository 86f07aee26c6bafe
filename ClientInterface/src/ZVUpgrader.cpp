/*
 * Logs an arriving upgrade offer and answers false for each HTTP result; the other calls do
 * nothing.
 */
#include "ZVUpgrader.h"

#include "ZVCoreMsg.h"
#include "ZVLog.h"

ZVUpgrader::ZVUpgrader(ZVCi& ci) : m_ci(ci) {}

ZVUpgrader::~ZVUpgrader() {}

void ZVUpgrader::initialize() {}

void ZVUpgrader::shutdown() {}

void ZVUpgrader::tick() {}

void ZVUpgrader::upgradeArrived(ZVCoreMsg*) { ZVLOG_OBJ_INFO(this, "upgrade offer arrived"); }

bool ZVUpgrader::handleHttpResult(ZVCoreMsg*) { return false; }
