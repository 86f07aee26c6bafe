/*
 * Guards a flag with a mutex so threads can raise and poll it; nothing here lowers it.
 */
#include "ZVKillFlag.h"

ZVKillFlag::ZVKillFlag() : killed(false) {}

ZVKillFlag::~ZVKillFlag()
{
    set();
}

void ZVKillFlag::set()
{
    boost::recursive_mutex::scoped_lock lock(mutex);
    killed = true;
}

bool ZVKillFlag::isKilled()
{
    boost::recursive_mutex::scoped_lock lock(mutex);
    return killed;
}
