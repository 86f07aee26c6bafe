#pragma once

#include <string>

#include "ZVException.h"
#include "ZVResult.h"

// Thrown by constructors, parsers and conversions that cannot return a code.
class ZVResultException : public ZVException {
public:
    ZVResultException(const std::string& message, ZVResult result, const char* file,
                      const char* function, int line);
    ~ZVResultException() override;

    // "Exception: ZVResult <name> <message> at <file>:<line> <function>"
    std::string toStr() const override;

    std::string message;
    ZVResult result;
    const char* file;     // __FILE__ of the throw: static text
    const char* function; // __FUNCTION__ of the throw: static text
    int line;
};

// Throws a ZVResultException that records where it was thrown.
#define ZV_THROW(message, result) \
    throw ZVResultException((message), (result), __FILE__, __FUNCTION__, __LINE__)
