#pragma once

#include "ImageProgressIndicator.h"

// The progress bar of received and channel rows: orange while running, red
// while paused, grey while the application is in the background.
class ReceiverProgressIndicator : public ImageProgressIndicator {
public:
    void awakeFromNib();
    void setPaused(bool paused) { _paused = paused; }
    bool paused() const { return _paused; }

protected:
    const ui::Image* background() const override;
    const ui::Image* fill() const override;

private:
    bool _paused = false;
};
