#pragma once

#include "View.h"

// A plain bar with a colour gradient; its tag is the percentage shown, one
// value shared by every instance.
class ReceiverProgressView : public ui::View {
public:
    static void setTag(int percent);
    static int tag();
    void drawRect(ui::Painter& painter, const ui::Rect& dirty) override;
};
