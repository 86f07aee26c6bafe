#pragma once

#include <QPointer>
#include <QWidget>

#include "Window.h"

namespace ui {

// One of our windows over a top-level widget (not owned).
class QtWindow : public Window {
public:
    explicit QtWindow(QWidget* widget) : m_widget(widget) {}
    void setTitle(const std::string& title) override;
    void show() override;
    void close() override;
    bool isVisible() const override;
    Rect frame() const override;
    void setFrame(const Rect& frame) override;
    QWidget* widget() const { return m_widget; }

private:
    QPointer<QWidget> m_widget;
};

} // namespace ui
