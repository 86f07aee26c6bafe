/*
 * Chooses the images for a bar's track and fill from one image set shared through a function-local
 * static. awakeFromNib fills that set, so it has to run before background or fill can return an
 * image.
 */
#include "ReceiverProgressIndicator.h"

namespace {

// Loaded by the first indicator, shared by all and kept for the run.
struct ReceiverImages {
    std::shared_ptr<ui::Image> back, disabled, orange, red;
};
ReceiverImages& receiverImages()
{
    static ReceiverImages i;
    return i;
}

} // namespace

void ReceiverProgressIndicator::awakeFromNib()
{
    ReceiverImages& i = receiverImages();
    // back stands for the whole set: once it is loaded, later indicators skip all four loads.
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
    return receiverImages().back.get();
}

const ui::Image* ReceiverProgressIndicator::fill() const
{
    // Tested before _paused, so a paused bar is grey too while the application is inactive.
    if (!applicationIsActive())
        return receiverImages().disabled.get();
    return _paused ? receiverImages().red.get() : receiverImages().orange.get();
}
