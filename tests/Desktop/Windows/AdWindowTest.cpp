// The interstitial ad over a fake window definition on virtual time: its
// address, the three-second countdown, and the ways it ends.

#include <gtest/gtest.h>

#include "DesktopSheets.h"
#include "FakeForm.h"
#include "HtmlAdWndController.h"
#include "Windows/WindowsFixture.h"

namespace ZV_UNIT_ID {

// Runs the ad through DesktopSheets as the program does, with fake forms in place of real windows.
// Time moves only when a test advances the loop, so the countdown can be checked to the
// millisecond.
class AdWindowTest : public zvtest::WindowsFixture {
protected:
    void SetUp() override
    {
        // The base goes first, so nothing it sets up can overwrite the address written after it.
        WindowsFixture::SetUp();
        shellContext().bannerServerAddress = "http://ads.zelvo.test";
    }
    void TearDown() override
    {
        // The order matters: windows are released first, then the work they posted runs while the
        // loop and the base fixture are still up.
        DesktopSheets::releaseAll();
        loop.runPosted();
        WindowsFixture::TearDown();
    }
    // Gives nullptr once the ad's form is gone, which the tests use to check that a closed window
    // was really released.
    ui::FakeForm* ad() { return forms.last("HtmlAdWnd"); }
    // The default number 4 is the key under which the address test fills ci.transfers, so the ad
    // finds that entry through this transfer.
    ZVTransferState& download(uint32_t tor = 4)
    {
        return bridge.add(ZVTransferState::ZV_RECEIVED, ZVTransferState::ZV_ACTIVE, tor);
    }

    ui::FakeFormFactory forms;
    const std::string defaultAd = "http://ads.zelvo.test/banner?build=MG2.5.1.4&adlevel=0&adsize=300x250";
};

TEST_F(AdWindowTest, TheAdComesFromThePackageOrTheBannerServer)
{
    // The package's own address is used only when its kind is 2 and the address is a web one. In
    // the other rows the banner server is asked, with an empty level sent as adlevel=0.
    struct Case {
        const char* name;
        int bannerType;
        const char* bannerUrl;
        const char* level;
        std::string want;
    } cases[] = {
        {"the package's own ad", 2, "http://ads.example.test/own?x=1", "", "http://ads.example.test/own?x=1"},
        {"kind 2 without an address", 2, "", "", defaultAd},
        {"another kind", 1, "http://ads.example.test/own", "", defaultAd},
        {"not a web page", 2, "file:///etc/passwd", "", defaultAd},
        {"an edition level", 0, "", "100",
         "http://ads.zelvo.test/banner?build=MG2.5.1.4&adlevel=100&adsize=300x250"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ci.transfers[4].bannerType = c.bannerType;
        ci.transfers[4].bannerUrl = c.bannerUrl;
        ci.subscriptionParams["brandLevel"] = c.level;
        DesktopSheets::showInterstitialAd(&download());
        ASSERT_NE(nullptr, ad());
        EXPECT_EQ(std::vector<std::string>{c.want}, ad()->web("_htmlWnd").loaded);
        EXPECT_TRUE(ad()->whiteRounded);
        // Each row needs a window of its own: the check above expects exactly one loaded address,
        // and a window left open could carry over the previous row's.
        ad()->userCloses();
        loop.runPosted();
    }
    // Without a transfer, or one the facade does not know, the default.
    ci.transfers.clear();
    // The last row left the level at 100, which would turn the expected adlevel=0 into
    // adlevel=100.
    ci.subscriptionParams.clear();
    DesktopSheets::showInterstitialAd(nullptr);
    EXPECT_EQ(std::vector<std::string>{defaultAd}, ad()->web("_htmlWnd").loaded);
}

TEST_F(AdWindowTest, SkippingIsPossibleAfterThreeSeconds)
{
    DesktopSheets::showInterstitialAd(&download());
    // This reference outlives the click that closes the ad, because the form is dropped only when
    // the posted work runs. It must not be used after runPosted.
    ui::FakeForm& f = *ad();
    EXPECT_TRUE(f.visible());
    EXPECT_FALSE(f.isEnabled("_cancelButton"));
    // A click on a disabled button reports false and does nothing, so the ad cannot be skipped
    // early.
    EXPECT_FALSE(f.click("_cancelButton"));
    loop.advance(1.0);
    EXPECT_EQ("Skip this ad in 2 seconds...", f.text("_countdownLabel"));
    loop.advance(1.0);
    EXPECT_EQ("Skip this ad in 1 seconds...", f.text("_countdownLabel"));
    EXPECT_FALSE(f.isEnabled("_cancelButton"));
    EXPECT_FALSE(f.isHidden("_countdownLabel"));
    // Together with the next step this pins the limit: at 2.999 seconds the button is still
    // disabled, at 3.000 it works.
    loop.advance(0.999);
    EXPECT_FALSE(f.isEnabled("_cancelButton"));
    loop.advance(0.001);
    // Together: the label goes and the button works.
    EXPECT_TRUE(f.isHidden("_countdownLabel"));
    EXPECT_TRUE(f.isEnabled("_cancelButton"));
    EXPECT_EQ(0u, loop.pendingTimers());
    EXPECT_TRUE(f.click("_cancelButton"));
    EXPECT_FALSE(f.visible());
    // The controller is gone as soon as the ad closes, while its form waits for the posted work
    // below.
    EXPECT_EQ(nullptr, HtmlAdWndController::existing());
    loop.runPosted();
    EXPECT_EQ(nullptr, ad());
}

TEST_F(AdWindowTest, CancelStopsTheCountdown)
{
    DesktopSheets::showInterstitialAd(&download());
    HtmlAdWndController& c = HtmlAdWndController::instance();
    loop.advance(1.0);
    EXPECT_TRUE(c.counting());
    // Called directly, since after one second the button is still disabled and a click would not
    // get through.
    c.actionCancel();
    // The timer must end with the cancel itself, before any posted work runs; otherwise it could
    // tick for a controller that is gone.
    EXPECT_EQ(0u, loop.pendingTimers());
    loop.runPosted();
    EXPECT_EQ(nullptr, ad());
    // Nothing more runs, however long the loop goes on.
    loop.advance(10);
    EXPECT_EQ(0u, loop.pendingTimers());
}

TEST_F(AdWindowTest, AFailedLoadClosesTheAd)
{
    const struct {
        const char* name;
        int status;
    } cases[] = {{"no answer", 0}, {"not found", 404}, {"server error", 503}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopSheets::showInterstitialAd(&download());
        ui::FakeForm& f = *ad();
        // A good load leaves the ad open, and a later failure still closes it, whatever the
        // status: 0, 404 and 503 end the same way.
        f.web("_htmlWnd").finish(true, 200);
        EXPECT_TRUE(f.visible());
        f.web("_htmlWnd").finish(false, c.status);
        EXPECT_FALSE(f.visible());
        EXPECT_EQ(0u, loop.pendingTimers());
        EXPECT_EQ(nullptr, HtmlAdWndController::existing());
        loop.runPosted();
    }
}

TEST_F(AdWindowTest, APackageLinkOpensAfterAClickAndEndsTheAd)
{
    DesktopSheets::showInterstitialAd(&download());
    // Good only while this ad lives, so the second ad below fetches its web view anew.
    ui::FakeWebView& web = ad()->web("_htmlWnd");
    // Pages of the web only; links to other windows go to the browser.
    EXPECT_TRUE(web.allows("https://ads.example.test/next", true));
    EXPECT_FALSE(web.allows("file:///etc/passwd", false));
    web.newWindow("https://shop.example.test/");
    EXPECT_EQ(std::vector<std::string>{"url:https://shop.example.test/"}, shell.opened);
    // Another download is refused and the ad goes on.
    web.download("http://ads.example.test/a.exe", "application/octet-stream", true);
    // The content type decides here: even a clicked download does not end the ad unless it is a
    // package.
    EXPECT_TRUE(ad()->visible());
    // A package the page sent on its own is not opened, but the ad is over.
    web.download("http://ads.example.test/a.zelvo", "Application/X-Zelvo", false);
    // The type was recognised despite its capitals, as the ad's end shows. The missing click is
    // what keeps the address from the bridge and any alert from appearing.
    EXPECT_FALSE(bridge.called("openZelvoFromURL http://ads.example.test/a.zelvo"));
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(nullptr, HtmlAdWndController::existing());
    loop.runPosted();

    DesktopSheets::showInterstitialAd(&download());
    ad()->web("_htmlWnd").download("http://ads.example.test/b.zelvo", "application/x-zelvo", true);
    // With a click, the same kind of download brings up one alert and its address reaches the
    // bridge.
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_TRUE(bridge.called("openZelvoFromURL http://ads.example.test/b.zelvo"));
    EXPECT_EQ(nullptr, HtmlAdWndController::existing());
}

TEST_F(AdWindowTest, WhatOpensTheExplanation)
{
    DesktopSheets::showInterstitialAd(&download());
    ad()->click("_whatButton");
    // The explanation goes out through the shell, like links to new windows, and not into the ad's
    // own web view.
    EXPECT_EQ(std::vector<std::string>{"url:http://www.zelvo.test/link/interstitial"}, shell.opened);
}

} // namespace ZV_UNIT_ID
