#pragma once

#include <QPushButton>

#include "LinkButton.h"

namespace ui {

// A LinkButton on a flat push button: its cell's title as small blue
// text, the pointing hand over it, and its action on a click.
class QtLinkButton : public QPushButton {
    Q_OBJECT
public:
    QtLinkButton(LinkButton& button, QWidget* parent = nullptr);
    // Shows the button's current cell (after setTitle).
    void refresh();

private:
    LinkButton& m_button;
};

} // namespace ui
