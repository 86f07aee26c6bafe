#include "ReceiverProgressIndicator.h"

namespace {

// Loaded by the first indicator, shared by all and kept for the run.
struct Images {
    std::shared_ptr<ui::Image> back, disabled, orange, red;
};
Images& images()
{
    static Images i;
    return i;
}

} // namespace

void ReceiverProgressIndicator::awakeFromNib()
{
    Images& i = images();
    if (!i.back) {
        i.back = loadImage("progress_back_normal");
        i.disabled = loadImage("progress_fill_disabled");
        i.orange = loadImage("progress_fill_orange");
        i.red = loadImage("progress_fill_red");
    }
    _paused = false;
    observeApplication();
}

const ui::Image* ReceiverProgressIndicator::background() const
{
    return images().back.get();
}

const ui::Image* ReceiverProgressIndicator::fill() const
{
    if (!applicationIsActive())
        return images().disabled.get();
    return _paused ? images().red.get() : images().orange.get();
}
