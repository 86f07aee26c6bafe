#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ui {

// A row of buttons that act as one control: each segment has a label, a
// tool tip and its own enabled state; the whole control can be disabled
// too. A click reports the segment's index.
class SegmentedControl {
public:
    virtual ~SegmentedControl() {}
    virtual int segmentCount() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
    virtual void setSegmentEnabled(int segment, bool enabled) = 0;
    virtual bool isSegmentEnabled(int segment) const = 0;
    virtual void setLabel(int segment, const std::string& label) = 0;
    virtual std::string label(int segment) const = 0;
    virtual void setToolTip(int segment, const std::string& toolTip) = 0;
    virtual std::string toolTip(int segment) const = 0;
    virtual void onClick(std::function<void(int segment)> action) = 0;
};

class FakeSegmentedControl : public SegmentedControl {
public:
    struct Segment {
        std::string label, toolTip;
        bool enabled = true;
    };
    explicit FakeSegmentedControl(int count) : segments(count) {}
    std::vector<Segment> segments;
    bool enabled = true;
    std::function<void(int)> action;

    int segmentCount() const override { return static_cast<int>(segments.size()); }
    void setEnabled(bool e) override { enabled = e; }
    bool isEnabled() const override { return enabled; }
    void setSegmentEnabled(int s, bool e) override { if (valid(s)) segments[s].enabled = e; }
    bool isSegmentEnabled(int s) const override { return valid(s) && segments[s].enabled; }
    void setLabel(int s, const std::string& l) override { if (valid(s)) segments[s].label = l; }
    std::string label(int s) const override { return valid(s) ? segments[s].label : std::string(); }
    void setToolTip(int s, const std::string& t) override { if (valid(s)) segments[s].toolTip = t; }
    std::string toolTip(int s) const override { return valid(s) ? segments[s].toolTip : std::string(); }
    void onClick(std::function<void(int)> a) override { action = a; }
    // A click as the user makes it: nothing while the control or the segment is disabled.
    void click(int s)
    {
        if (enabled && isSegmentEnabled(s) && action)
            action(s);
    }
    // Whether a user could press the segment.
    bool usable(int s) const { return enabled && isSegmentEnabled(s); }

private:
    bool valid(int s) const { return s >= 0 && s < segmentCount(); }
};

} // namespace ui
