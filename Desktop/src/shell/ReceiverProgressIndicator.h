#pragma once

#include "ImageProgressIndicator.h"

// The progress bar of received and channel rows: orange while running, red
// while paused, grey while the application is in the background.
class ReceiverProgressIndicator : public ImageProgressIndicator {
public:
    ReceiverProgressIndicator() : ImageProgressIndicator("progress_fill_orange") {}
};
