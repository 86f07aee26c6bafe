/*
 * Empty defaults for the owner callbacks, so that a subclass overrides just the ones it needs.
 */
#include "ZVHttpRequestTriggers.h"

ZVHttpRequestTriggers::~ZVHttpRequestTriggers() {}

void ZVHttpRequestTriggers::runHeaderTrigger(ZVHttpRequest*, const char*, const char*) {}

void ZVHttpRequestTriggers::runBodyTrigger(ZVHttpRequest*, unsigned) {}

void ZVHttpRequestTriggers::runCloseTrigger(ZVHttpRequest*, ZVResult) {}
