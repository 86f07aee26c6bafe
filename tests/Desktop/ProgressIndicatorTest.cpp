#include <gtest/gtest.h>

#include "Application.h"
#include "BezierPathAdditions.h"
#include "ReceiverProgressIndicator.h"
#include "ReceiverProgressView.h"
#include "RecordingPainter.h"
#include "SenderProgressIndicator.h"

namespace ZV_UNIT_ID {

using ui::RecordingPainter;

class ProgressIndicatorTest : public ::testing::Test {
protected:
    void SetUp() override { ui::setApplication(&app); }
    void TearDown() override
    {
        app.setActive(true);
        ui::setApplication(nullptr);
    }
    template <class Indicator>
    RecordingPainter draw(Indicator& ind, double value, double width = 100, double height = 12)
    {
        ind.setBounds(ui::Rect(0, 0, width, height));
        ind.setDoubleValue(value);
        RecordingPainter p;
        ind.drawRect(p, ind.bounds());
        return p;
    }
    ui::FakeImageLoader images;
    ui::FakeApplication app{images};
};

TEST_F(ProgressIndicatorTest, FillImageByStateAndApplication)
{
    const struct {
        bool sender, packaging, paused, active;
        const char* fill;
    } cases[] = {
        {false, false, false, true, "progress_fill_orange"},
        {false, false, true, true, "progress_fill_red"},
        {false, false, false, false, "progress_fill_disabled"},
        {false, false, true, false, "progress_fill_disabled"},
        {true, false, false, true, "progress_fill_green"},
        {true, false, true, true, "progress_fill_red"},
        {true, true, false, true, "progress_fill_blue"},
        {true, true, true, true, "progress_fill_blue"},   // packaging wins over paused
        {true, true, true, false, "progress_fill_disabled"},
        {true, false, false, false, "progress_fill_disabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sender ? "sender " : "receiver ") + c.fill);
        app.setActive(c.active);
        RecordingPainter p;
        if (c.sender) {
            SenderProgressIndicator s;
            s.awakeFromNib();
            s.setPackaging(c.packaging);
            s.setPaused(c.paused);
            p = draw(s, 500);
        } else {
            ReceiverProgressIndicator r;
            r.awakeFromNib();
            r.setPaused(c.paused);
            p = draw(r, 500);
        }
        ASSERT_FALSE(p.ops.empty());
        EXPECT_EQ(c.fill, p.ops.back().image);
        EXPECT_EQ("progress_back_normal", p.ops.front().image);
    }
}

TEST_F(ProgressIndicatorTest, GeometryOfTheBackgroundAndTheFill)
{
    ReceiverProgressIndicator r;
    r.awakeFromNib();
    RecordingPainter p = draw(r, 1000, 100.5, 12);
    // One background draw per point of width, rounded up, each shifted by i.
    ASSERT_EQ(101u + 1u, p.ops.size());
    EXPECT_EQ(ui::Rect(1, 0, 100.5, 12), p.ops[0].rect);
    EXPECT_EQ(ui::Rect(101, 0, 100.5, 12), p.ops[100].rect);
    EXPECT_EQ(ui::Rect(0, 0, 100.5, 12), p.ops[0].source);
    // Full: from 1 point inside the left edge to 1 point short of the right.
    EXPECT_EQ(ui::Rect(1, 0, 98.5, 11), p.ops.back().rect);
    EXPECT_EQ(ui::Rect(), p.ops.back().source);
    EXPECT_EQ(ui::Composite::SourceOver, p.ops.back().op);
    EXPECT_EQ(1.0, p.ops.back().fraction);
    // Empty: a fill of negative width, which draws nothing.
    p = draw(r, 0, 100, 12);
    EXPECT_EQ(-2, p.ops.back().rect.width);
    p = draw(r, 500, 102, 12);
    EXPECT_EQ(49, p.ops.back().rect.width);

    // A bar inside a row, away from the row's origin: the track still
    // comes from the image's own origin, where the image is.
    r.setBounds(ui::Rect(56, 39, 80, 10));
    RecordingPainter inRow;
    r.drawRect(inRow, r.bounds());
    ASSERT_EQ(80u + 1u, inRow.ops.size());
    EXPECT_EQ(ui::Rect(57, 39, 80, 10), inRow.ops[0].rect);
    EXPECT_EQ(ui::Rect(0, 0, 80, 10), inRow.ops[0].source);
}

TEST_F(ProgressIndicatorTest, ImagesLoadOncePerClassAndOutliveTheirRows)
{
    {
        SenderProgressIndicator rows[3];
        for (auto& s : rows)
            s.awakeFromNib();
    }
    SenderProgressIndicator left;
    left.awakeFromNib();
    ReceiverProgressIndicator r;
    r.awakeFromNib();
    // The first indicator of either class ran before this test in the same
    // process, or in it: at most one load per image and class.
    EXPECT_LE(images.loads["progress_fill_green"], 1);
    EXPECT_LE(images.loads["progress_back_normal"], 2);
    RecordingPainter p = draw(left, 300);
    EXPECT_EQ("progress_fill_green", p.ops.back().image);
}

TEST_F(ProgressIndicatorTest, AnimationRunsOnlyWhileActiveAndRedrawsOnChange)
{
    ReceiverProgressIndicator r;
    r.awakeFromNib();
    int redraws = 0;
    r.setRedrawHandler([&] { ++redraws; });
    r.startAnimation();
    r.animate();
    EXPECT_TRUE(r.isAnimating());
    EXPECT_EQ(1, r.animationFrames());
    app.setActive(false);
    EXPECT_FALSE(r.isAnimating());
    r.startAnimation();
    r.animate();
    EXPECT_FALSE(r.isAnimating());
    EXPECT_EQ(1, r.animationFrames());
    app.setActive(true);
    EXPECT_TRUE(r.isAnimating());
    EXPECT_EQ(2, redraws);
}

TEST_F(ProgressIndicatorTest, ReceiverProgressViewAndTheGradient)
{
    ReceiverProgressView v, other;
    v.setBounds(ui::Rect(0, 0, 102, 10));
    ReceiverProgressView::setTag(50);
    EXPECT_EQ(50, other.tag());   // one tag for every instance
    RecordingPainter p;
    v.drawRect(p, v.bounds());
    ASSERT_GE(p.ops.size(), 3u);
    EXPECT_EQ(ui::Rect(0, 0, 102, 10), p.ops[0].rect);
    EXPECT_EQ(ui::Color::white(0.7), p.ops[0].color);
    EXPECT_EQ(ui::Rect(1, 1, 100, 8), p.ops[1].rect);
    EXPECT_EQ(ui::Color::white(0.9), p.ops[1].color);
    EXPECT_DOUBLE_EQ(49.5, p.ops[2].rect.width);
    EXPECT_EQ(ui::Color::rgb255(250, 163, 75), p.ops[2].color);   // the end colour first
    EXPECT_EQ(2u + 8u, p.ops.size());   // 8 rows of gradient
    EXPECT_EQ(ui::Color::rgb255(252, 134, 8), p.ops[3].color);   // row 1: the start colour

    // A height of 1 is one row of the end colour.
    RecordingPainter one;
    BezierPathAdditions::drawRectWithGradient(one, ui::Rect(0, 0, 5, 1), ui::Color(1, 0, 0), ui::Color(0, 0, 1));
    ASSERT_EQ(1u, one.ops.size());
    EXPECT_EQ(ui::Color(0, 0, 1), one.ops[0].color);
    RecordingPainter none;
    BezierPathAdditions::drawRectWithGradient(none, ui::Rect(0, 0, 0, 9), ui::Color(), ui::Color());
    EXPECT_TRUE(none.ops.empty());
    ReceiverProgressView::setTag(0);
}

TEST_F(ProgressIndicatorTest, RoundedRectanglePathTouchesEveryEdgeMidway)
{
    const ui::Path p = BezierPathAdditions::bezierPathWithRoundRectInRect(ui::Rect(10, 20, 100, 40), 4);
    int curves = 0;
    for (const auto& e : p.elements()) {
        if (e.kind == ui::Path::CurveTo) {
            ++curves;
            EXPECT_GE(e.p[2].x, 10 - 1e-9);
            EXPECT_LE(e.p[2].x, 110 + 1e-9);
        }
    }
    EXPECT_EQ(4, curves);
    // The first arc starts 4 points right of the top-left corner and ends 4 below it.
    ASSERT_GE(p.elements().size(), 3u);
    EXPECT_NEAR(14, p.elements()[1].p[0].x, 1e-9);
    EXPECT_NEAR(60, p.elements()[1].p[0].y, 1e-9);
    EXPECT_NEAR(10, p.elements()[2].p[2].x, 1e-9);
    EXPECT_NEAR(56, p.elements()[2].p[2].y, 1e-9);
    EXPECT_EQ(ui::Path::Close, p.elements().back().kind);
}

} // namespace ZV_UNIT_ID
