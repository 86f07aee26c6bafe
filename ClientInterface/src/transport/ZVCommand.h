#pragma once

class ZVProtocolThread;

// One piece of work for the service thread, appended to its command queue
// from any thread. The queue owns it once added; the service thread deletes
// it right after Execute returns, or unexecuted when it stops first.
class ZVCommand {
public:
    explicit ZVCommand(void* cookie) : m_cookie(cookie) {}
    virtual ~ZVCommand();
    virtual void Execute(ZVProtocolThread& thread) = 0;

    void* cookie() const { return m_cookie; }

protected:
    void* m_cookie; // the requester's, never interpreted
};
