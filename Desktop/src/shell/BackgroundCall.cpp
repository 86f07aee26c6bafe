#include "BackgroundCall.h"

#include <thread>

#include "RunLoop.h"
#include "Services.h"

void BackgroundCall::run(Work work, Done done, std::weak_ptr<void> owner)
{
    plat::RunLoop* loop = plat::services().runLoop;
    if (loop == nullptr || !work)
        return;
    // The worker holds only copies and the owner's weak token: the token is
    // read on the main thread, when the answer runs there.
    std::thread([loop, work, done, owner] {
        const int result = work();
        loop->postToMain([done, owner, result] {
            if (owner.expired() || !done)
                return;
            done(result);
        });
    }).detach();
}
