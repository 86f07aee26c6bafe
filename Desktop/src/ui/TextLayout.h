#pragma once

#include <string>
#include <vector>

#include "Graphics.h"

namespace ui {

// A range of characters.
struct Range {
    std::size_t location = 0, length = 0;
    Range() {}
    Range(std::size_t l, std::size_t n) : location(l), length(n) {}
    std::size_t end() const { return location + length; }
    bool operator==(const Range& o) const { return location == o.location && length == o.length; }
};

// Text with links: runs of characters that carry a URL and a colour. The
// text is shown as plain text; only the runs named here are links.
class LinkedText {
public:
    struct Run {
        Range range;
        std::string url;   // empty: not a link
        Color color;
        bool underlined = false;
    };
    void setText(const std::string& text);
    const std::string& text() const { return m_text; }
    void addLink(const Range& r, const std::string& url, const Color& color);
    // The link at index with the range it covers; false when none.
    bool linkAt(std::size_t index, std::string& url, Range& effective) const;
    void setColor(const Range& r, const Color& color);
    const std::vector<Run>& runs() const { return m_runs; }

private:
    std::string m_text;
    std::vector<Run> m_runs;
};

// Where a text view's characters lie: what the toolkit's layout answers.
class TextLayout {
public:
    virtual ~TextLayout() {}
    // The character under point; false when the text is empty.
    virtual bool characterIndexAt(const Point& p, std::size_t& index) const = 0;
    // One rectangle per line the range covers.
    virtual std::vector<Rect> lineRectsForRange(const Range& r) const = 0;
    // The range of characters inside the visible rectangle.
    virtual Range characterRangeInRect(const Rect& visible) const = 0;
};

} // namespace ui
