#include "ZVServiceAddressInfo.h"

ZVServiceAddressInfo::~ZVServiceAddressInfo() {}
