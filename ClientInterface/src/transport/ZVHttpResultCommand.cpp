/*
 * Carries the outcome of a request to the service thread: Execute hands the stored fields to
 * httpResult once, and the cleared request pointer then tells a second Execute and the destructor
 * that the outcome was delivered.
 */
#include "ZVHttpResultCommand.h"

#include "ZVLog.h"
#include "ZVProtocolThread.h"

ZVHttpResultCommand::ZVHttpResultCommand(ZVHttpRequest* request, uint64_t serial, ZVResult result,
                                         const std::string& text, ZVResult proxyResult)
    : ZVCommand(nullptr), myResult(request), m_serial(serial), m_result(result), m_text(text),
      m_proxyResult(proxyResult)
{
}

ZVHttpResultCommand::~ZVHttpResultCommand()
{
    // Not a leak of ours: the slot that made the request frees it.
    if (myResult)
        ZVLOG_OBJ_ERROR(this, "ZVHttpResultCommand destroyed with myResult != NULL -- memory leak");
}

void ZVHttpResultCommand::Execute(ZVProtocolThread& thread)
{
    if (!myResult) {
        ZVLOG_OBJ_ERROR(this, "ZVHttpResultCommand::Execute called with myResult == NULL");
        return;
    }
    ZVHttpRequest* request = myResult;
    // Cleared before the call, so that the destructor stays quiet even when httpResult throws and
    // the command is deleted afterwards.
    myResult = nullptr;
    thread.httpResult(request, m_serial, m_result, m_text, m_proxyResult);
}
