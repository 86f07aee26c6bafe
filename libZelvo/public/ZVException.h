#pragma once

#include <string>

// Base of the engine's exceptions. Thrown by value, caught by reference at a
// component's boundary, where it becomes a ZVResult, a failed event or a
// closed connection; none crosses the client-interface facade.
class ZVException {
public:
    virtual ~ZVException();
    virtual std::string toStr() const = 0;
};
