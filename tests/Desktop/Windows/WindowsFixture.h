#pragma once

// The headless desktop with the windows' bridge, an application of fake
// images that is in front, and the local time zone set to UTC so that the
// rows' dates read the same everywhere.

#include <time.h>

#include "Application.h"
#include "Clipboard.h"
#include "DesktopFixture.h"
#include "FakeAlertPresenter.h"
#include "FakeWindowBridge.h"
#include "NotificationCenter.h"
#include "RecordingPainter.h"

namespace zvtest {

class WindowsFixture : public DesktopFixture {
protected:
    WindowsFixture() : app(images) {}
    void SetUp() override
    {
        DesktopFixture::SetUp();
        saveEnv("TZ", "UTC");
        tzset();
        ui::setApplication(&app);
        setWindowBridge(&bridge);
        shellContext().alerts = &alerts;
        plat::services().clipboard = &clipboard;
    }
    void TearDown() override
    {
        setWindowBridge(nullptr);
        ui::setApplication(nullptr);
        DesktopFixture::TearDown();
        tzset();
    }
    void post(const std::string& name) { plat::NotificationCenter::defaultCenter().post(name); }

    ui::FakeImageLoader images;
    ui::FakeApplication app;
    FakeWindowBridge bridge;
    ui::FakeAlertPresenter alerts;
    plat::FakeClipboard clipboard;
};

} // namespace zvtest
