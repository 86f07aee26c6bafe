#pragma once

#include <mutex>

#include "RunLoop.h"
#include "Services.h"

// The one controller of a small window: created on first use (serialised
// by a lock on the class), forgotten when its window closes and deleted
// once the close has returned, so the next instance() starts afresh with a
// new window. Main thread only, but for the creation's lock.
template <class T>
class SharedWindowController {
public:
    static T& instance()
    {
        std::lock_guard<std::mutex> lock(classLock());
        if (slot() == nullptr)
            slot() = new T();
        return *slot();
    }
    static T* existing() { return slot(); }
    // Called by the controller when its window closed: it is deleted after
    // the caller (the window's own close) has returned.
    static void releaseLater(T* controller)
    {
        if (slot() == controller)
            slot() = nullptr;
        plat::RunLoop* loop = plat::services().runLoop;
        if (loop)
            loop->postToMain([controller] { delete controller; });
        else
            delete controller;
    }
    // At the end of a run or a test: deletes the controller at once.
    static void release()
    {
        T* c = slot();
        slot() = nullptr;
        delete c;
    }

private:
    static T*& slot()
    {
        static T* controller = nullptr;
        return controller;
    }
    static std::mutex& classLock()
    {
        static std::mutex m;
        return m;
    }
};
