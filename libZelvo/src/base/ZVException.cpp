/*
 * Builds the exception text on first use and keeps it in m_what, so the returned pointer stays
 * valid after the call.
 */
#include "ZVException.h"

ZVException::~ZVException() {}

const char* ZVException::what() const noexcept
{
    try {
        if (m_what.empty())
            m_what = toStr();
        return m_what.c_str();
    } catch (...) {
        return "ZVException";
    }
}
