#pragma once

// The add-channel window: tests a channel (feed) address and subscribes to
// it after the demographic and age checks. The test runs off the main
// thread (it may wait a minute for the feed); its answer is shown once it
// arrives, unless the window has closed by then. One controller while the
// window is open, released when it closes. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "Form.h"
#include "SharedWindowController.h"

class AddRssWndController {
public:
    static const char* const FeedsChanged;   // "ZVRSSFeedsChanged"

    AddRssWndController() : m_token(std::make_shared<int>(0)) {}
    ~AddRssWndController() = default;
    AddRssWndController(const AddRssWndController&) = delete;
    AddRssWndController& operator=(const AddRssWndController&) = delete;

    static AddRssWndController& instance() { return SharedWindowController<AddRssWndController>::instance(); }
    static AddRssWndController* existing() { return SharedWindowController<AddRssWndController>::existing(); }
    static void release() { SharedWindowController<AddRssWndController>::release(); }
    // What shows the general preferences pane (the menus install it).
    static void setShowGeneralPrefs(std::function<void()> show);

    void setUrl(const std::string& url);
    const std::string& url() const { return _url; }
    void showWindow();
    void actionTest();
    void actionSubscribe();
    void actionCancel();
    void actionHowLink();
    void actionPodcastLink();
    ui::Form* form() const { return m_form.get(); }
    bool testing() const { return m_testing; }
    // The message and informative text shown for a test's result.
    static std::pair<std::string, std::string> testResultText(int result);

private:
    void windowWillClose();
    void testFinished(int result);
    void closeWindow();

    std::unique_ptr<ui::Form> m_form;
    std::string _url;
    bool m_testing = false;
    // The running test's answer is dropped once this goes with the controller.
    std::shared_ptr<int> m_token;
};
