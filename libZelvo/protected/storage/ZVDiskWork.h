#pragma once

// The disk threads as an owner of queued disk work sees them: all it may do
// is cancel its own work when it goes (a peer connection's reads, a stream's
// loads). Dispatching work stays with the code that reads or writes blocks.
// Implemented by the storage manager.
class ZVDiskWork {
public:
    // Marks every op of tag killed. Returns only after a running op of tag has
    // finished its completion; afterwards no op of tag works or completes.
    // Any thread, never from inside a completion.
    virtual void kill(void* tag) = 0;

protected:
    // Never deleted through this view: the engine owns the disk threads.
    ~ZVDiskWork() = default;
};
