/*
 * Puts the SegmentedControl interface on Qt tool buttons addressed by index from 0. The widgets
 * are held by QPointer, because a Qt parent may destroy them before this object goes; valid() is
 * the check that the calls for one segment share.
 */
#pragma once

#include <QPointer>
#include <QToolButton>
#include <QWidget>
#include <vector>

#include "SegmentedControl.h"

namespace ui {

// A segmented control as a row of joined tool buttons.
class QtSegmentedControl : public SegmentedControl {
public:
    QtSegmentedControl(int segments, QWidget* parent = nullptr);
    ~QtSegmentedControl() override;
    // The count stays as built even when the buttons are gone, which is why valid() tests m_widget
    // too.
    int segmentCount() const override { return static_cast<int>(m_buttons.size()); }
    void setEnabled(bool enabled) override;
    bool isEnabled() const override;
    void setSegmentEnabled(int segment, bool enabled) override;
    bool isSegmentEnabled(int segment) const override;
    void setLabel(int segment, const std::string& label) override;
    std::string label(int segment) const override;
    void setToolTip(int segment, const std::string& toolTip) override;
    std::string toolTip(int segment) const override;
    // Replaces the former handler; with an empty one, clicks do nothing.
    void onClick(std::function<void(int)> action) override { m_action = action; }
    QWidget* widget() { return m_widget; }
    QToolButton* button(int segment) { return valid(segment) ? m_buttons[segment] : nullptr; }

private:
    bool valid(int s) const { return m_widget && s >= 0 && s < segmentCount(); }
    QPointer<QWidget> m_widget;
    std::vector<QPointer<QToolButton> > m_buttons;
    std::function<void(int)> m_action;
};

} // namespace ui
