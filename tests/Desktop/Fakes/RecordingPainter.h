/*
 * Turns painting into data that a test can inspect without any pixels. A draw call becomes one
 * entry at the end of ops, so the list shows both the geometry and which drawing lies over which.
 * The image loader supplies images for such drawing and counts how often a name was asked for.
 */
#pragma once

#include <map>
#include <string>

#include "Graphics.h"

namespace ui {

// The headless painter: keeps what was drawn, in order.
class RecordingPainter : public Painter {
public:
    // One flat record for the four kinds. What a kind doesn't use holds a neutral value: a filled
    // path has empty rectangles, and a fill has SourceOver and fraction 1.
    struct Op {
        enum Kind { Fill, FillPath, DrawImage, Text } kind;
        Rect rect;          // fill and destination rectangle
        Rect source;        // of an image
        Color color;
        std::string image;
        Composite op;
        double fraction;
        Path path;
    };
    std::vector<Op> ops;

    void fillRect(const Rect& r, const Color& c) override
    {
        // The values are matched to the fields by position, so a field added to or moved in Op has
        // to change in all four of these calls.
        ops.push_back(Op{Op::Fill, r, Rect(), c, std::string(), Composite::SourceOver, 1, Path()});
    }
    void fillPath(const Path& p, const Color& c) override
    {
        ops.push_back(Op{Op::FillPath, Rect(), Rect(), c, std::string(), Composite::SourceOver, 1, p});
    }
    void drawImage(const Image& image, const Rect& dest, const Rect& source, Composite op, double f) override
    {
        // The name is copied, so the entry stays valid after the image is gone.
        ops.push_back(Op{Op::DrawImage, dest, source, Color(), image.name(), op, f, Path()});
    }
    // The text goes where an image's name would.
    void drawText(const std::string& text, const Rect& rect, const Font&, const Color& color, Align) override
    {
        ops.push_back(Op{Op::Text, rect, Rect(), color, text, Composite::SourceOver, 1, Path()});
    }
};

// Images of any name, 10 x 10, counting the loads.
class FakeImageLoader : public ImageLoader {
public:
    class FakeImage : public Image {
    public:
        explicit FakeImage(const std::string& n) : m_name(n) {}
        const std::string& name() const override { return m_name; }
        double width() const override { return 10; }
        double height() const override { return 10; }

    private:
        std::string m_name;
    };
    std::map<std::string, int> loads;
    std::shared_ptr<Image> load(const std::string& name, bool) override
    {
        ++loads[name];
        // A new object every time, without a cache: a second load of one name raises its count to
        // 2, which shows whether the caller keeps its images.
        return std::make_shared<FakeImage>(name);
    }
};

} // namespace ui
