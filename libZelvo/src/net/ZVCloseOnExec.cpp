/*
 * Sets close-on-exec while keeping the descriptor's other flags; a negative descriptor or failed
 * fcntl gives false.
 */
#include "ZVCloseOnExec.h"

#include <fcntl.h>

bool ZVSetCloseOnExec(int fd)
{
    if (fd < 0)
        return false;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0)
        return false;
    return (flags & FD_CLOEXEC) || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}
