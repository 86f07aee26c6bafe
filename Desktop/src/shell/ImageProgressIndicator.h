#pragma once

#include <memory>

#include "Graphics.h"
#include "NotificationCenter.h"
#include "View.h"

// What the two image-drawn progress bars of the list rows share: the
// background across the bar, the fill whose width follows the value, and an
// animation that runs only while the application is active.
class ImageProgressIndicator : public ui::ProgressIndicator {
public:
    ImageProgressIndicator();
    ~ImageProgressIndicator() override;
    void applicationDidBecomeActive();
    void applicationDidResignActive();
    void startAnimation() override;
    void animate() override;
    void drawRect(ui::Painter& painter, const ui::Rect& dirty) override;

protected:
    // Registers for the application's notifications.
    void observeApplication();
    static bool applicationIsActive();
    static std::shared_ptr<ui::Image> loadImage(const char* name);
    virtual const ui::Image* background() const = 0;
    virtual const ui::Image* fill() const = 0;

private:
    plat::NotificationCenter::Token m_becomeToken = 0;
    plat::NotificationCenter::Token m_resignToken = 0;
};
