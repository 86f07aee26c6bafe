#pragma once

#include <functional>
#include <string>
#include <vector>

namespace plat {

// One running copy of the application per user: the first holds a lock and
// listens; a later copy finds the lock held, hands its arguments (files and
// links to open) to the first and ends.
class SingleInstance {
public:
    typedef std::function<void(const std::vector<std::string>&)> ArgumentsHandler;

    virtual ~SingleInstance() {}
    // Takes the lock; false when another copy holds it.
    virtual bool acquire() = 0;
    // True when another copy holds the lock (after acquire failed).
    virtual bool anotherIsRunning() const = 0;
    // Sends arguments to the copy holding the lock; false when none answered.
    virtual bool forward(const std::vector<std::string>& arguments) = 0;
    // Called on the main thread with what a later copy forwarded.
    virtual void onArguments(ArgumentsHandler handler) = 0;
};

} // namespace plat
