#include "SenderProgressIndicator.h"

namespace {

struct Images {
    std::shared_ptr<ui::Image> back, disabled, red, green, blue;
};
Images& images()
{
    static Images i;
    return i;
}

} // namespace

void SenderProgressIndicator::awakeFromNib()
{
    Images& i = images();
    if (!i.back) {
        i.back = loadImage("progress_back_normal");
        i.disabled = loadImage("progress_fill_disabled");
        i.red = loadImage("progress_fill_red");
        i.green = loadImage("progress_fill_green");
        i.blue = loadImage("progress_fill_blue");
    }
    _packaging = false;
    _paused = false;
    observeApplication();
}

const ui::Image* SenderProgressIndicator::background() const
{
    return images().back.get();
}

const ui::Image* SenderProgressIndicator::fill() const
{
    if (!applicationIsActive())
        return images().disabled.get();
    if (_packaging)
        return images().blue.get();
    return _paused ? images().red.get() : images().green.get();
}
