#pragma once

#include "ImageProgressIndicator.h"

// The progress bar of sent rows: blue while packaging, red while paused,
// green while sending, grey while the application is in the background.
class SenderProgressIndicator : public ImageProgressIndicator {
public:
    void awakeFromNib();
    void setPaused(bool paused) { _paused = paused; }
    bool paused() const { return _paused; }
    void setPackaging(bool packaging) { _packaging = packaging; }
    bool packaging() const { return _packaging; }

protected:
    const ui::Image* background() const override;
    const ui::Image* fill() const override;

private:
    bool _packaging = false;
    bool _paused = false;
};
