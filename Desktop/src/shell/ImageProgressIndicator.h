#pragma once

#include <memory>

#include "Graphics.h"
#include "NotificationCenter.h"
#include "View.h"

// What the two image-drawn progress bars of the list rows share: the
// background across the bar, the fill whose width follows the value and
// whose image follows the state (grey while the application is in the
// background, blue while packaging, red while paused, else the running
// colour of the kind of row), and an animation that runs only while the
// application is active.
class ImageProgressIndicator : public ui::ProgressIndicator {
public:
    ~ImageProgressIndicator() override;
    // Loads the images (once for the run: every bar shares them) and
    // observes the application.
    void awakeFromNib();
    void setPaused(bool paused) { _paused = paused; }
    bool paused() const { return _paused; }
    void applicationDidBecomeActive();
    void applicationDidResignActive();
    void startAnimation() override;
    void animate() override;
    void drawRect(ui::Painter& painter, const ui::Rect& dirty) override;

protected:
    // running names the fill's image while the bar moves.
    explicit ImageProgressIndicator(const char* running) : m_running(running) {}
    static bool applicationIsActive();
    const ui::Image* background() const;
    const ui::Image* fill() const;

    bool _paused = false;
    // Only a sent row's bar packages.
    bool _packaging = false;

private:
    // Registers for the application's notifications.
    void observeApplication();
    static std::shared_ptr<ui::Image> loadImage(const char* name);

    const char* m_running;
    // The shared images, kept for the run (null until awakeFromNib).
    const ui::Image* m_back = nullptr;
    const ui::Image* m_disabled = nullptr;
    const ui::Image* m_packagingFill = nullptr;
    const ui::Image* m_pausedFill = nullptr;
    const ui::Image* m_runningFill = nullptr;
    plat::NotificationCenter::Token m_becomeToken = 0;
    plat::NotificationCenter::Token m_resignToken = 0;
};
