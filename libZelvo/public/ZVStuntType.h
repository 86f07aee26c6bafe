#pragma once

#include <string>

// Result of the TCP filtering test.
// Any int is a value (callers name unknown codes), so the type is fixed.
enum ZVStuntType : int {
    STUNT_NONE = 0,
    STUNT_INDEPENDENT = 1,
    STUNT_ADDRESS_DEPENDENT = 2,
    STUNT_PORT_DEPENDENT = 3,
};

// "STUNT_NONE", ... ; an empty text for any other value.
std::string ZVStuntType_getString(ZVStuntType type);
