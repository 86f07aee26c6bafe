#pragma once

// The bug-report form: a title, a description, a category and whether the
// state of the transfers may be attached; OK hands them to the bridge,
// which posts the report, Cancel sends nothing. A report the bridge could
// not hand on is said so, and the form stays with its text. One controller
// while the window is open, released when it closes, so each report starts
// empty. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "Form.h"
#include "SharedWindowController.h"

class BugReportWndController {
public:
    // summary, description, category, with system information: the
    // bridge's postBugReport; true when the report went out.
    typedef std::function<bool(const std::string&, const std::string&, unsigned, bool)> Post;

    BugReportWndController() = default;
    BugReportWndController(const BugReportWndController&) = delete;
    BugReportWndController& operator=(const BugReportWndController&) = delete;

    static BugReportWndController& instance() { return SharedWindowController<BugReportWndController>::instance(); }
    static BugReportWndController* existing() { return SharedWindowController<BugReportWndController>::existing(); }
    static void release() { SharedWindowController<BugReportWndController>::release(); }
    // Replaces the bridge's call (a test's); empty restores it.
    static void setPost(Post post);

    void showWindow();
    // The category item at that index: 0 a problem, 1 feedback.
    void setReportType(int index);
    void actionOK();
    void actionCancel();
    ui::Form* form() const { return m_form.get(); }

private:
    bool loadWindow();

    std::unique_ptr<ui::Form> m_form;
    int m_reportType = 0;
};
