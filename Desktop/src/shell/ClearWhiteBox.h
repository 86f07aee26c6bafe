#pragma once

#include "View.h"

// A box with a nearly white, slightly translucent rounded panel inside.
class ClearWhiteBox : public ui::View {
public:
    void drawRect(ui::Painter& painter, const ui::Rect& dirty) override;
};

// A view with a one-point grey border.
class GreyBorderedView : public ui::View {
public:
    static ui::Color windowFrameColor() { return ui::Color::white(0.6); }
    static ui::Color windowBackgroundColor() { return ui::Color::white(0.93); }
    void drawRect(ui::Painter& painter, const ui::Rect& dirty) override;
};

// An image view that scales to fit and keeps its frame when its superview
// resizes.
class FlippedImageView {
public:
    bool isFlipped() const { return true; }
    // s = -1: the largest scale at which the image fits the superview.
    void scaleFrameBy(double s);
    void resizeWithOldSuperviewSize(double, double) {}
    void setImageSize(double w, double h) { m_imageW = w; m_imageH = h; }
    void setSuperviewSize(double w, double h) { m_superW = w; m_superH = h; }
    ui::Rect frame() const { return m_frame; }
    int imageScaling() const { return 1; }   // scale to fit
    int redisplays() const { return m_redisplays; }

private:
    double m_imageW = 0, m_imageH = 0, m_superW = 0, m_superH = 0;
    ui::Rect m_frame;
    int m_redisplays = 0;
};

class ReceiverSubviewController;
class SenderSubviewController;

// The row views of the lists; their row controllers are not owned.
class ReceiverView : public ui::View {
public:
    void setController(ReceiverSubviewController* c) { _ReceiverViewController = c; }
    ReceiverSubviewController* controller() const { return _ReceiverViewController; }
    void drawRect(ui::Painter&, const ui::Rect&) override {}

private:
    ReceiverSubviewController* _ReceiverViewController = nullptr;
};

class SenderView : public ui::View {
public:
    void awakeFromNib() { m_postsFrameChanges = false; }
    void setController(SenderSubviewController* c) { _senderViewController = c; }
    SenderSubviewController* controller() const { return _senderViewController; }
    bool postsFrameChanges() const { return m_postsFrameChanges; }
    void drawRect(ui::Painter&, const ui::Rect&) override {}

private:
    SenderSubviewController* _senderViewController = nullptr;
    bool m_postsFrameChanges = true;
};
