/*
 * Chooses a sent row's bar images from one set shared through a function-local static.
 * awakeFromNib loads the set once and clears the row's state, so packaging and paused have to be
 * set after it, not before.
 */
#include "SenderProgressIndicator.h"

namespace {

struct SenderImages {
    std::shared_ptr<ui::Image> back, disabled, red, green, blue;
};
SenderImages& senderImages()
{
    static SenderImages i;
    return i;
}

} // namespace

void SenderProgressIndicator::awakeFromNib()
{
    SenderImages& i = senderImages();
    // back stands for the whole set, so it is the only image tested.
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
    return senderImages().back.get();
}

const ui::Image* SenderProgressIndicator::fill() const
{
    // The order of the tests is the priority: inactive wins over packaging, and packaging over
    // paused, so a row both packaging and paused is blue.
    if (!applicationIsActive())
        return senderImages().disabled.get();
    if (_packaging)
        return senderImages().blue.get();
    return _paused ? senderImages().red.get() : senderImages().green.get();
}
