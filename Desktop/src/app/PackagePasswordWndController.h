#pragma once

// The sheet that asks for a package's password before its download starts:
// the password goes to the facade, and only a password the facade accepts
// starts the transfer; a wrong one is said so and the sheet stays. One
// controller at a time, released when its sheet ends. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "PackagePasswordWindow.h"

class PackageStarter;
class ZVTransferState;

class PackagePasswordWndController {
public:
    typedef std::function<std::unique_ptr<ui::PackagePasswordWindow>()> WindowFactory;
    static void setWindowFactory(WindowFactory factory);

    static PackagePasswordWndController& instance();
    static bool exists();
    static void release();

    void setSender(const std::wstring& sender) { m_sender = sender; }
    void setPath(const std::wstring& path) { m_path = path; }
    void setID(unsigned torNo) { m_tID = torNo; }
    // What starts the transfer once the password was accepted.
    void setStarter(PackageStarter* starter, ZVTransferState* record)
    {
        m_starter = starter;
        m_record = record;
    }
    // Loads the window and begins it as a sheet.
    void showSheet();
    void actionOK();
    void actionCancel();
    ui::PackagePasswordWindow* window() const { return m_window.get(); }

private:
    PackagePasswordWndController() {}

    std::unique_ptr<ui::PackagePasswordWindow> m_window;
    std::wstring m_sender, m_path;
    unsigned m_tID = 0;
    PackageStarter* m_starter = nullptr;
    ZVTransferState* m_record = nullptr;
};
