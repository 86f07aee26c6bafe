#pragma once

// The developer sheet of log switches and the log's size: its controls
// show the settings kLogFlush, kLogDebug, kLogError, kLogInfo, kLogWarn and
// kLogSize; OK stores them (so the next start applies them too) and hands
// them to the bridge, Cancel leaves everything as it was. One controller
// while the window is open, released when it closes. Main thread only.

#include <functional>
#include <memory>

#include "Form.h"
#include "SharedWindowController.h"

class LogLevelWndController {
public:
    // flush, debug, error, info, warn, size: the bridge's setLogLevels.
    typedef std::function<void(long long, long long, long long, long long, long long, long long)> Apply;

    LogLevelWndController() = default;
    LogLevelWndController(const LogLevelWndController&) = delete;
    LogLevelWndController& operator=(const LogLevelWndController&) = delete;

    static LogLevelWndController& instance() { return SharedWindowController<LogLevelWndController>::instance(); }
    static LogLevelWndController* existing() { return SharedWindowController<LogLevelWndController>::existing(); }
    static void release() { SharedWindowController<LogLevelWndController>::release(); }
    // Replaces the bridge's call (a test's); empty restores it.
    static void setApply(Apply apply);

    void showWindow();
    void actionOK();
    void actionCancel();
    ui::Form* form() const { return m_form.get(); }

private:
    std::unique_ptr<ui::Form> m_form;
};
