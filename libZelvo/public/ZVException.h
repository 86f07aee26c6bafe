#pragma once

#include <exception>
#include <string>

// Base of the engine's exceptions. Thrown by value, caught by reference at a
// component's boundary, where it becomes a ZVResult, a failed event or a
// closed connection; none crosses the client-interface facade. It is a
// std::exception too, so a boundary that catches only those (a thread's
// last guard) still catches ours instead of ending the process.
class ZVException : public std::exception {
public:
    ~ZVException() override;
    virtual std::string toStr() const = 0;
    // toStr(), kept for the life of the exception.
    const char* what() const noexcept override;

private:
    mutable std::string m_what;
};
