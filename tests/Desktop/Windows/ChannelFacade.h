#pragma once

// The facade of the add-channel tests: its channel test waits until the
// test lets it answer (on the worker that runs it), and it records the
// subscriptions' arguments.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "FakeZVCiCalls.h"

namespace zvtest {

class ChannelFacade : public FakeZVCiCalls {
public:
    int rssTestFeed(const std::string& url, unsigned timeout) override
    {
        std::unique_lock<std::mutex> lock(m);
        tested = url + " " + std::to_string(timeout);
        cv.wait(lock, [this] { return released; });
        return answer;
    }
    bool rssAddFeed(const std::string& url, int keep) override
    {
        added.push_back(url + " " + std::to_string(keep));
        return FakeZVCiCalls::rssAddFeed(url, keep);
    }
    void rssSetFeedOptions(const std::string& url, bool autoDownload, int keep, const std::wstring& folder) override
    {
        options.push_back(url + (autoDownload ? " auto " : " manual ") + std::to_string(keep));
        FakeZVCiCalls::rssSetFeedOptions(url, autoDownload, keep, folder);
    }
    void release(int result)
    {
        std::lock_guard<std::mutex> lock(m);
        answer = result;
        released = true;
        cv.notify_all();
    }
    std::string testedUrl()
    {
        std::lock_guard<std::mutex> lock(m);
        return tested;
    }
    std::vector<std::string> added, options;

private:
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    int answer = 0;
    std::string tested;
};

} // namespace zvtest
