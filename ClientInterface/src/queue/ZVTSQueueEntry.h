#pragma once

#include "ZVCoreMessage.h"

// One entry of a ZVTSQueue: a plain payload, or an owned executable message.
// A plain value kept in the queue's lists, so adding costs no allocation of
// its own.
struct ZVTSQueueEntry {
    void* payload;
    ZVCoreMessage* message;

    bool isExecutable() const { return message != nullptr; }
    void operator()() const
    {
        if (message != nullptr)
            (*message)();
    }
};
