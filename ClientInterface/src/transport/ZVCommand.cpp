/*
 * Defines the virtual destructor through which commands are deleted as ZVCommand pointers.
 */
#include "ZVCommand.h"

ZVCommand::~ZVCommand() {}
