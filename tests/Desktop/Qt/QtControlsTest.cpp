/*
 * Drives Qt controls with synthetic mouse events, clicks and menu actions, and checks what comes
 * out behind them. A FakeShell in the shared services takes the place of the desktop, so a
 * followed link shows up in its opened list. The link button and the folder chooser each wrap a
 * model object, and a click or menu choice on the widget must reach that model.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>

#include "FakeShell.h"
#include "FolderChooserPopupButton.h"
#include "QtFolderChooser.h"
#include "QtLinkButton.h"
#include "QtTestHelpers.h"
#include "QtUrlTextView.h"
#include "Paths.h"
#include "Services.h"

namespace ZV_UNIT_ID {

void mouse(QWidget* w, QEvent::Type type, QPointF at, Qt::MouseButtons held)
{
    // The held argument is the button state after the event: LeftButton for a press or a drag,
    // NoButton for a release.
    QMouseEvent e(type, at, w->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

class QtControlsTest : public ::testing::Test {
protected:
    void SetUp() override { plat::services().shell = &shell; }
    // The shell is a member of the fixture and dies with it, so the shared pointer must not
    // outlive the test.
    void TearDown() override { plat::services().shell = nullptr; }
    plat::FakeShell shell;
};

TEST_F(QtControlsTest, UrlTextViewOpensALinkReleasedOnIt)
{
    ui::LinkedText text;
    text.setText("Caf\xc3\xa9 news: www.zelvo.test/a and <b>more</b>");
    const std::size_t at = text.text().find("www.");
    text.addLink(ui::Range(at, 16), "http://www.zelvo.test/a", URLTextView::linkColor());
    ui::QtUrlTextView view;
    view.resize(500, 120);
    view.setLinkedText(text);
    view.show();
    QApplication::processEvents();
    EXPECT_EQ("Caf\xc3\xa9 news: www.zelvo.test/a and <b>more</b>", view.toPlainText().toStdString());

    const std::vector<ui::Rect> rects = view.cursorRects();
    ASSERT_EQ(1u, rects.size());
    const QPointF inside(rects[0].x + rects[0].width / 2, rects[0].y + rects[0].height / 2);
    // Forty past the link's right edge at the same height, so only the horizontal position takes
    // the pointer off it.
    const QPointF outside(rects[0].x + rects[0].width + 40, rects[0].y + rects[0].height / 2);
    QWidget* vp = view.viewport();

    // Pressed, dragged off and released there: nothing opens, the colour comes back.
    mouse(vp, QEvent::MouseButtonPress, inside, Qt::LeftButton);
    EXPECT_EQ(URLTextView::highlightColor(), view.linkedText().runs()[0].color);
    mouse(vp, QEvent::MouseMove, outside, Qt::LeftButton);
    EXPECT_EQ(URLTextView::linkColor(), view.linkedText().runs()[0].color);
    mouse(vp, QEvent::MouseButtonRelease, outside, Qt::NoButton);
    EXPECT_TRUE(shell.opened.empty());

    // Pressed and released on the link: it opens.
    mouse(vp, QEvent::MouseButtonPress, inside, Qt::LeftButton);
    mouse(vp, QEvent::MouseMove, outside, Qt::LeftButton);
    mouse(vp, QEvent::MouseMove, inside, Qt::LeftButton);
    mouse(vp, QEvent::MouseButtonRelease, inside, Qt::NoButton);
    EXPECT_EQ(std::vector<std::string>{"url:http://www.zelvo.test/a"}, shell.opened);
    EXPECT_EQ(URLTextView::linkColor(), view.linkedText().runs()[0].color);

    // A press on plain text is the view's own (no link opens).
    mouse(vp, QEvent::MouseButtonPress, QPointF(4, inside.y()), Qt::LeftButton);
    mouse(vp, QEvent::MouseButtonRelease, QPointF(4, inside.y()), Qt::NoButton);
    EXPECT_EQ(1u, shell.opened.size());
}

TEST_F(QtControlsTest, LinkButtonAndFolderChooser)
{
    LinkButton link;
    int pressed = 0;
    link.setAction([&] { ++pressed; });
    link.setTitle("Forgot password & more?");
    ui::QtLinkButton button(link);
    EXPECT_EQ("Forgot password && more?", button.text().toStdString());
    EXPECT_EQ(Qt::PointingHandCursor, button.cursor().shape());
    EXPECT_NE(0, link.trackingRectTag());
    button.click();
    EXPECT_EQ(1, pressed);

    FolderChooserPopupButton chooser;
    chooser.awakeFromNib();
    ui::QtFolderChooser widget(chooser);
    EXPECT_EQ("Desktop", widget.text().toStdString());
    // Sent by hand, so that whatever is hooked to the menu's opening runs without a popup on
    // screen.
    Q_EMIT widget.menu()->aboutToShow();
    QList<QAction*> actions = widget.menu()->actions();
    // Separators count as actions, so the indexes used here include them.
    ASSERT_EQ(11, actions.size());
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ("Other...", actions.back()->text().toStdString());
    actions[8]->trigger();   // "Pictures"
    EXPECT_EQ("Pictures", widget.text().toStdString());
    EXPECT_EQ("Pictures", plat::Paths::lastComponent(chooser.path()));
}

} // namespace ZV_UNIT_ID
