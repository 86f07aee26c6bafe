#pragma once

// Work that travels through a ZVTSQueue and runs on the consuming thread when
// it reaches the head (the application's local REST requests run on the main
// thread this way). The queue owns it and deletes it after it ran, or unrun
// when the queue goes away first. It must not take from its own queue.
class ZVCoreMessage {
public:
    virtual ~ZVCoreMessage() {}
    virtual void operator()() = 0;
};
