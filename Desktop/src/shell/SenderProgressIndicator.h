#pragma once

#include "ImageProgressIndicator.h"

// The progress bar of sent rows: blue while packaging, red while paused,
// green while sending, grey while the application is in the background.
class SenderProgressIndicator : public ImageProgressIndicator {
public:
    SenderProgressIndicator() : ImageProgressIndicator("progress_fill_green") {}
    void setPackaging(bool packaging) { _packaging = packaging; }
    bool packaging() const { return _packaging; }
};
