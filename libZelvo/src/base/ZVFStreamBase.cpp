/*
 * Chooses the stream class for an open mode. Just the in and out bits count, so in with binary and
 * ate gives a ZVIFStream, while both bits or neither give a ZVFStream. The caller owns the result.
 */
#include "ZVFStreamBase.h"

#include "ZVFStream.h"
#include "ZVIFStream.h"
#include "ZVLog.h"
#include "ZVOFStream.h"
#include "ZVResultException.h"

ZVFStreamBase::~ZVFStreamBase() {}

void ZVFStreamBase::refuse(const char* what)
{
    ZVLOG_ERROR("%s", what);
    throw ZVResultException(what, ZV_ERR_IO_ERROR, __FILE__, __FUNCTION__, __LINE__);
}

ZVFStreamBase* ZVFStreamBase::createForMode(std::ios_base::openmode mode)
{
    const std::ios_base::openmode dir = mode & (std::ios_base::in | std::ios_base::out);
    if (dir == std::ios_base::in)
        return new ZVIFStream();
    if (dir == std::ios_base::out)
        return new ZVOFStream();
    return new ZVFStream();
}
