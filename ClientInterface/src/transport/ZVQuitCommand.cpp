#include "ZVQuitCommand.h"

#include "ZVProtocolThread.h"

void ZVQuitCommand::Execute(ZVProtocolThread& thread)
{
    thread.finish();
}
