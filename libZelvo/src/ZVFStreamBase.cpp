/*
 * Chooses the stream class by direction: in alone reads, out alone writes, both or neither gives
 * ZVFStream. The caller owns the new object.
 */
#include "ZVFStreamBase.h"

#include "ZVFStream.h"
#include "ZVIFStream.h"
#include "ZVOFStream.h"

ZVFStreamBase::~ZVFStreamBase() {}

ZVFStreamBase* ZVFStreamBase::createForMode(std::ios_base::openmode mode)
{
    const std::ios_base::openmode dir = mode & (std::ios_base::in | std::ios_base::out);
    if (dir == std::ios_base::in)
        return new ZVIFStream();
    if (dir == std::ios_base::out)
        return new ZVOFStream();
    return new ZVFStream();
}
