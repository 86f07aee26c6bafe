#pragma once

#include <QWidget>

namespace ui {

// A small titled panel that floats above the other windows, whatever style
// was asked for; it can take the keyboard. For window definitions (no code
// of the client shows one).
class ShuttingDownPanel : public QWidget {
    Q_OBJECT
public:
    ShuttingDownPanel(const QRect& contentRect, QWidget* parent = nullptr);
    bool canBecomeKeyWindow() const { return true; }
};

} // namespace ui
