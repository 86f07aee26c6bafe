/*
 * Passes the shell's blocking run and its cancel to the shared GET.
 */
#include "ZVCiAdapterWorkerCall.h"

#include "ZVCiWorkerGet.h"

int ZVCiAdapterWorkerCall::run(std::string& body) { return m_get->run(body); }

void ZVCiAdapterWorkerCall::cancel() { m_get->cancel(); }
