#pragma once

// The shell's facade calls over the running client's facade: each call
// forwards to the ZVCi it was given (not owned), converting the shell's
// record types. Main thread only, like the facade, except the blocking GET,
// which waits on the caller's thread; the adapter goes before its facade (it
// takes its GUID maker and profile callback back from the facade when it
// goes). The calls are those of ZVCiCalls, written once, where the adapter
// forwards them.

#include <memory>

#include "ZVCiCalls.h"

class ZVCi;

std::unique_ptr<ZVCiCalls> makeZVCiAdapter(ZVCi* ci);
