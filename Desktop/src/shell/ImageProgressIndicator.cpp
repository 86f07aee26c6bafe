#include "ImageProgressIndicator.h"

#include <cmath>
#include <map>
#include <string>

#include "Application.h"

namespace {

// Loaded by the first indicator that shows them, shared by all and kept
// for the run.
std::map<std::string, std::shared_ptr<ui::Image> >& progressImages()
{
    static std::map<std::string, std::shared_ptr<ui::Image> > images;
    return images;
}

// The image of that name, loaded the first time it is asked for (none
// without an application to load it).
const ui::Image* progressImage(const char* name, std::shared_ptr<ui::Image> (*load)(const char*))
{
    std::shared_ptr<ui::Image>& image = progressImages()[name];
    if (!image)
        image = load(name);
    return image.get();
}

} // namespace

ImageProgressIndicator::~ImageProgressIndicator()
{
    plat::NotificationCenter& c = plat::NotificationCenter::defaultCenter();
    if (m_becomeToken)
        c.removeObserver(m_becomeToken);
    if (m_resignToken)
        c.removeObserver(m_resignToken);
}

void ImageProgressIndicator::awakeFromNib()
{
    // Looked up once here: a list draws its bars on every tick.
    m_back = progressImage("progress_back_normal", &loadImage);
    m_disabled = progressImage("progress_fill_disabled", &loadImage);
    m_packagingFill = progressImage("progress_fill_blue", &loadImage);
    m_pausedFill = progressImage("progress_fill_red", &loadImage);
    m_runningFill = progressImage(m_running, &loadImage);
    _paused = false;
    _packaging = false;
    observeApplication();
}

const ui::Image* ImageProgressIndicator::background() const { return m_back; }

const ui::Image* ImageProgressIndicator::fill() const
{
    if (!applicationIsActive())
        return m_disabled;
    if (_packaging)
        return m_packagingFill;
    return _paused ? m_pausedFill : m_runningFill;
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
