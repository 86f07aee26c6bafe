#pragma once

#include <functional>

#include "Graphics.h"

namespace ui {

// A view drawn by our own code: the toolkit's host widget calls drawRect
// with its painter whenever the view needs drawing; setNeedsDisplay asks
// the host for that.
class View {
public:
    virtual ~View() {}
    virtual void drawRect(Painter& painter, const Rect& dirty) = 0;
    const Rect& bounds() const { return m_bounds; }
    void setBounds(const Rect& r) { m_bounds = r; }
    void setNeedsDisplay() { if (m_redraw) m_redraw(); }
    // Installed by the host.
    void setRedrawHandler(std::function<void()> h) { m_redraw = std::move(h); }

private:
    Rect m_bounds;
    std::function<void()> m_redraw;
};

// The toolkit's progress indicator whose drawing its subclasses replace:
// a value between 0 and the maximum, and an animation that the host steps.
class ProgressIndicator : public View {
public:
    double doubleValue() const { return m_value; }
    void setDoubleValue(double v) { m_value = v; }
    double maxValue() const { return m_max; }
    void setMaxValue(double m) { m_max = m; }
    bool isAnimating() const { return m_animating; }
    virtual void startAnimation() { m_animating = true; }
    virtual void stopAnimation() { m_animating = false; }
    // One step of the animation.
    virtual void animate() { ++m_frames; }
    int animationFrames() const { return m_frames; }
    void setUsesThreadedAnimation(bool on) { m_threaded = on; }
    bool usesThreadedAnimation() const { return m_threaded; }

private:
    double m_value = 0;
    double m_max = 1000;
    bool m_animating = false;
    bool m_threaded = false;
    int m_frames = 0;
};

} // namespace ui
