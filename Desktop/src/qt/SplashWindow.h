#pragma once

#include <QWidget>

namespace ui {

// A borderless, transparent window that floats above the others with a
// shadow; it can take the keyboard. For window definitions (no code of the
// client shows one).
class SplashWindow : public QWidget {
    Q_OBJECT
public:
    SplashWindow(const QRect& contentRect, QWidget* parent = nullptr);
    bool canBecomeKeyWindow() const { return true; }
};

} // namespace ui
