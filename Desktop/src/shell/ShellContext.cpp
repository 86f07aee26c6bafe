#include "ShellContext.h"

#include <cstdlib>

ShellContext& shellContext()
{
    static ShellContext c;
    if (!c.exitProcess)
        c.exitProcess = [](int status) { std::exit(status); };
    return c;
}
