// The facade's state-file calls: each goes to the state store.

#include "ZVCi.h"
#include "ZVCiStateStore.h"

ZVResult ZVCi::saveState() { return m_state->save(); }
ZVResult ZVCi::readSaveFile() { return m_state->read(); }
ZVResult ZVCi::loadEarlyParameters() { return m_state->loadEarly(); }
ZVResult ZVCi::loadState() { return m_state->loadTransfers(); }
unsigned int ZVCi::saveFileMinor() const { return m_state->saveFileMinor(); }
double ZVCi::crashReportRate() const { return m_state->crashReportRate(); }
