#include "ZVProtocolHandler.h"

ZVProtocolHandler::~ZVProtocolHandler() {}
