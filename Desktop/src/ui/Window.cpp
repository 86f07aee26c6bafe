/*
 * Turns a window frame into four numbers separated by blanks and back; reading fills the caller's
 * rectangle only once the whole text has been accepted.
 */
#include "Window.h"

#include <cstdio>
#include <sstream>

namespace ui {

std::string Window::frameToText(const Rect& r)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "%g %g %g %g", r.x, r.y, r.width, r.height);
    return buf;
}

bool Window::frameFromText(const std::string& text, Rect& r)
{
    std::istringstream in(text);
    Rect out;
    if (!(in >> out.x >> out.y >> out.width >> out.height))
        return false;
    std::string rest;
    // Trailing text is refused.
    if (in >> rest || out.width <= 0 || out.height <= 0)
        return false;
    r = out;
    return true;
}

} // namespace ui
