/*
 * Hands out one process-wide Services object, built on first use.
 */
#include "Services.h"

namespace plat {

Services& services()
{
    static Services s;
    return s;
}

} // namespace plat
