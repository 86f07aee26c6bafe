#include "ZVProtocolThread.h"

ZVProtocolThread::~ZVProtocolThread() {}
