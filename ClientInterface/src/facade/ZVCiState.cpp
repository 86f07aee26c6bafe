// The facade's state-file calls: each goes to the state store.

#include "ZVCi.h"
#include "ZVCiStateStore.h"

ZVResult ZVCi::saveState() { return m_state->save(); }
void ZVCi::flushDeferredSave() { m_state->flushDeferred(); }
ZVResult ZVCi::readSaveFile() { return m_state->read(); }
ZVResult ZVCi::loadEarlyParameters() { return m_state->loadEarly(); }
ZVResult ZVCi::loadState() { return m_state->loadTransfers(); }
unsigned int ZVCi::saveFileMinor() const { return m_state->saveFileMinor(); }
const boost::filesystem::wpath& ZVCi::damagedSaveFile() const { return m_state->damagedSaveFile(); }
double ZVCi::crashReportRate() const { return m_state->crashReportRate(); }
const std::vector<char>& ZVCi::savedPid() const { return m_state->savedPid(); }
uint64_t ZVCi::stateWrites() const { return m_state->writes(); }
uint64_t ZVCi::stateBytesWritten() const { return m_state->bytesWritten(); }
