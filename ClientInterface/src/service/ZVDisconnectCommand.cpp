/*
 * Passes a disconnect request to the protocol thread; the cookie is not used.
 */
#include "ZVDisconnectCommand.h"

#include "ZVProtocolThread.h"

void ZVDisconnectCommand::Execute(ZVProtocolThread& thread)
{
    thread.disconnect();
}
