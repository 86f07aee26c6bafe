#include "ImageProgressIndicator.h"

#include <cmath>

#include "Application.h"

ImageProgressIndicator::ImageProgressIndicator() {}

ImageProgressIndicator::~ImageProgressIndicator()
{
    plat::NotificationCenter& c = plat::NotificationCenter::defaultCenter();
    if (m_becomeToken)
        c.removeObserver(m_becomeToken);
    if (m_resignToken)
        c.removeObserver(m_resignToken);
}

void ImageProgressIndicator::observeApplication()
{
    plat::NotificationCenter& c = plat::NotificationCenter::defaultCenter();
    if (!m_becomeToken)
        m_becomeToken = c.addObserver(ui::Application::DidBecomeActive,
                                      [this](const plat::SettingValue&) { applicationDidBecomeActive(); });
    if (!m_resignToken)
        m_resignToken = c.addObserver(ui::Application::DidResignActive,
                                      [this](const plat::SettingValue&) { applicationDidResignActive(); });
}

bool ImageProgressIndicator::applicationIsActive()
{
    ui::Application* app = ui::application();
    return !app || app->isActive();
}

std::shared_ptr<ui::Image> ImageProgressIndicator::loadImage(const char* name)
{
    ui::Application* app = ui::application();
    return app ? app->images().load(name, true) : nullptr;
}

void ImageProgressIndicator::applicationDidBecomeActive()
{
    startAnimation();
    setNeedsDisplay();
}

void ImageProgressIndicator::applicationDidResignActive()
{
    stopAnimation();
    setNeedsDisplay();
}

void ImageProgressIndicator::startAnimation()
{
    if (applicationIsActive())
        ProgressIndicator::startAnimation();
}

void ImageProgressIndicator::animate()
{
    if (applicationIsActive())
        ProgressIndicator::animate();
}

void ImageProgressIndicator::drawRect(ui::Painter& painter, const ui::Rect&)
{
    const ui::Rect b = bounds();
    if (const ui::Image* back = background()) {
        // The source is the bar's own extent in the image, at the image's
        // origin: a bar placed inside a row (its bounds away from 0, 0)
        // took a source beside the image and drew no track at all.
        const ui::Rect source(0, 0, b.width, b.height);
        const int steps = static_cast<int>(std::ceil(b.width));
        for (int i = 1; i <= steps; ++i)
            painter.drawImage(*back, ui::Rect(b.x + i, b.y, b.width, b.height), source, ui::Composite::SourceOver,
                              1.0);
    }
    if (const ui::Image* f = fill())
        painter.drawImage(*f, ui::Rect(b.x + 1, b.y, b.width * doubleValue() / 1000.0 - 2, b.height - 1), ui::Rect(),
                          ui::Composite::SourceOver, 1.0);
}
