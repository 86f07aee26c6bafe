/*
 * Stands in where no engine runs: a REST handler is refused with an error log, a posted message
 * deleted.
 */
#include "ZVAppCi.h"

#include "ZVCoreMessage.h"
#include "ZVLog.h"
#include "ZVRestHandler.h"

void ZVAppCi::registerRestHandler(const boost::shared_ptr<ZVRestHandler>&)
{
    ZVLOG_OBJ_ERROR(this, "Not a running ZVCi");
}

std::function<void(ZVCoreMessage*)> ZVAppCi::corePoster()
{
    return [](ZVCoreMessage* message) { delete message; };
}
