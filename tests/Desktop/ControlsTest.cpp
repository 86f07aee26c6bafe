/*
 * Drives the folder menu, the clickable link text and the link-styled button without a window, by
 * calling their event methods and reading back the state. A folder choice runs from a menu tag, by
 * way of the fake dialog for "Other...", to the button's path, its stored default and its parent.
 * For links, a small grid layout turns points into character numbers, and the view recolours the
 * text and hands the address to the fake shell. Defaults, shell and home folder come from the
 * fixture.
 */
#include <gtest/gtest.h>

#include "DesktopFixture.h"
#include "FolderChooserPopupButton.h"
#include "FolderDialog.h"
#include "LinkButton.h"
#include "RowList.h"
#include "URLTextView.h"

namespace ZV_UNIT_ID {

using plat::SettingValue;

class ControlsTest : public zvtest::DesktopFixture {};

// Reads the path during the call, so an entry also shows that the button had set its new path
// before telling the parent.
struct Parent : FolderChooserParent {
    std::vector<std::string> told;
    void actionChooseFolder(FolderChooserPopupButton* b) override { told.push_back(b->path()); }
};

TEST_F(ControlsTest, FolderMenuWithAndWithoutAPath)
{
    FolderChooserPopupButton b;
    const auto bare = b.menu();
    ASSERT_EQ(9u, bare.size());
    EXPECT_EQ("Desktop", bare[0].title);
    EXPECT_EQ(home + "/Desktop", bare[0].folder);
    EXPECT_EQ("home", bare[1].title);   // the user's short name: the home folder's name
    EXPECT_EQ(-1, bare[7].tag);
    EXPECT_EQ("Other...", bare[8].title);
    EXPECT_EQ("", bare[8].folder);

    // Loading puts the current folder on top as tag 0 and an entry tagged -1 under it, so the nine
    // entries become eleven.
    b.awakeFromNib();
    EXPECT_EQ("kDownloadPath", b.key());
    const auto& m = b.installedMenu();
    ASSERT_EQ(11u, m.size());
    EXPECT_EQ(0, m[0].tag);
    EXPECT_EQ("Desktop", m[0].title);
    EXPECT_EQ(-1, m[1].tag);
    EXPECT_EQ(0, b.selectedIndex());

    // The user's own names for the folders, where xdg-user-dirs gave them.
    mkdir((home + "/.config").c_str(), 0755);
    zvtest::writeWholeFile(home + "/.config/user-dirs.dirs",
                           "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_VIDEOS_DIR=\"$HOME/\"\n");
    // Folder tags count from 1, so tag 1 is the entry at index 0 of the bare menu.
    EXPECT_EQ(home + "/Schreibtisch", FolderChooserPopupButton::folderForTag(1));
    // A user-dirs entry that names the home folder itself stands for a folder not in use, so the
    // built-in name applies.
    EXPECT_EQ(home + "/Movies", FolderChooserPopupButton::folderForTag(5));
}

TEST_F(ControlsTest, MenuChoicesOtherAndCancel)
{
    ui::FakeFolderDialog dialog;
    Parent parent;
    FolderChooserPopupButton b;
    b.awakeFromNib();
    // The button is given plain pointers; dialog and parent are declared before it and are
    // therefore destroyed after it.
    b.setFolderDialog(&dialog);
    b.setParent(&parent);
    b.chooseFolder(7);
    EXPECT_EQ(home + "/Pictures", b.path());
    EXPECT_EQ(std::vector<std::string>{home + "/Pictures"}, parent.told);
    EXPECT_EQ("Pictures", b.installedMenu()[0].title);
    EXPECT_FALSE(defaults->hasStoredValue("kDownloadPath"));   // a menu choice stores nothing itself

    // Tag 8 is "Other...". The outcome arrives through finish: 0 for a cancelled dialog, 1 with
    // the chosen folder.
    b.chooseFolder(8);
    ASSERT_EQ(1, dialog.opened);
    dialog.finish(0, "");
    EXPECT_EQ(home + "/Pictures", b.path());
    // After a cancel the selection has to leave "Other..." again, or the control would show
    // something other than the path it holds.
    EXPECT_EQ("Pictures", b.installedMenu()[b.selectedIndex()].title);
    EXPECT_FALSE(defaults->hasStoredValue("kDownloadPath"));

    b.chooseFolder(8);
    dialog.finish(1, "/srv/media");
    EXPECT_EQ("/srv/media", b.path());
    EXPECT_EQ("/srv/media", defaults->stringForKey("kDownloadPath"));
    EXPECT_EQ(1u, parent.told.size());   // the parent hears nothing of "Other..."

    // With the key changed, a dialog choice still sets the path but leaves the value under
    // kDownloadPath alone.
    b.setKey("");
    b.chooseFolder(8);
    dialog.finish(1, "/srv/other");
    EXPECT_EQ("/srv/other", b.path());
    EXPECT_EQ("/srv/media", defaults->stringForKey("kDownloadPath"));

    b.chooseFolder(0);
    EXPECT_EQ("/srv/other", b.path());
    b.chooseFolder(42);   // no such item
    // One more than at the last count: choosing tag 0, the current folder, is told to the parent,
    // and the unknown tag adds nothing.
    EXPECT_EQ(2u, parent.told.size());
}

// One line of text, 10 points per character, 12 high; a second line from
// character 20 on.
class GridLayout : public ui::TextLayout {
public:
    explicit GridLayout(const ui::LinkedText& t) : m_text(t) {}
    bool characterIndexAt(const ui::Point& p, std::size_t& index) const override
    {
        // Has to come first, because size() - 1 below would wrap round to a huge number for an
        // empty text.
        if (m_text.text().empty())
            return false;
        const std::size_t line = p.y < 12 ? 0 : 1;
        std::size_t col = p.x < 0 ? 0 : static_cast<std::size_t>(p.x / 10);
        if (col > 19)
            col = 19;
        index = std::min(line * 20 + col, m_text.text().size() - 1);
        return true;
    }
    std::vector<ui::Rect> lineRectsForRange(const ui::Range& r) const override
    {
        std::vector<ui::Rect> out;
        std::size_t i = r.location;
        while (i < r.end()) {
            // Splits the range at line ends. Characters 4 to 21 give (40, 0, 160, 12) for the
            // first line and (0, 12, 20, 12) for the second.
            const std::size_t line = i / 20, lineEnd = std::min(r.end(), (line + 1) * 20);
            out.push_back(ui::Rect((i % 20) * 10.0, line * 12.0, (lineEnd - i) * 10.0, 12));
            i = lineEnd;
        }
        return out;
    }
    ui::Range characterRangeInRect(const ui::Rect& v) const override
    {
        // Works in whole lines and ignores x and width, so cutting to the visible rectangle is
        // left to the view.
        const std::size_t first = v.y >= 12 ? 20 : 0;
        const std::size_t last = v.y + v.height > 12 ? 40 : 20;
        return ui::Range(first, std::min(last, m_text.text().size()) - first);
    }

private:
    // Held by reference, so the text has to outlive the layout.
    const ui::LinkedText& m_text;
};

TEST_F(ControlsTest, LinkPressReleaseAndDragOutAndBack)
{
    ui::LinkedText text;
    text.setText("see www.zelvo.test/a for more text");   // the link wraps onto line 2 at character 20
    // Covers characters 4 to 21. The address itself ends at 19; the two characters more give the
    // link its part on the second line.
    text.addLink(ui::Range(4, 18), "http://www.zelvo.test/a", URLTextView::linkColor());
    GridLayout layout(text);
    URLTextView view(text, layout);

    EXPECT_FALSE(view.mouseDown(ui::Point(15, 6)));   // "e" of "see": not a link
    ASSERT_TRUE(view.mouseDown(ui::Point(55, 6)));
    EXPECT_EQ(URLTextView::highlightColor(), text.runs()[0].color);
    view.mouseDragged(ui::Point(55, 40));   // out
    EXPECT_FALSE(view.highlighted());
    EXPECT_EQ(URLTextView::linkColor(), text.runs()[0].color);
    view.mouseUp(ui::Point(55, 40));
    EXPECT_TRUE(shell.opened.empty());

    ASSERT_TRUE(view.mouseDown(ui::Point(5, 18)));   // on the link's second line
    view.mouseDragged(ui::Point(300, 18));
    view.mouseDragged(ui::Point(12, 20));   // back in
    EXPECT_TRUE(view.highlighted());
    view.mouseUp(ui::Point(12, 20));
    EXPECT_EQ(std::vector<std::string>{"url:http://www.zelvo.test/a"}, shell.opened);
    EXPECT_EQ(URLTextView::linkColor(), text.runs()[0].color);
    EXPECT_FALSE(view.tracking());

    // Cursor rectangles: the link's parts in sight, cut to the visible rectangle.
    const auto top = view.resetCursorRects(ui::Rect(0, 0, 100, 12));
    ASSERT_EQ(1u, top.size());
    // The link's first line spans x 40 to 200 and the visible rectangle ends at 100, which leaves
    // a width of 60.
    EXPECT_EQ(ui::Rect(40, 0, 60, 12), top[0]);
    EXPECT_EQ(2u, view.resetCursorRects(ui::Rect(0, 0, 200, 24)).size());

    ui::LinkedText empty;
    GridLayout none(empty);
    URLTextView blank(empty, none);
    EXPECT_FALSE(blank.mouseDown(ui::Point(0, 0)));
}

TEST_F(ControlsTest, MouseInRectsAndTheLinkButton)
{
    const ui::Rect rects[] = {ui::Rect(0, 0, 10, 10), ui::Rect(20, 0, 10, 10)};
    EXPECT_FALSE(ui::mouseInRects(ui::Point(5, 5), rects, 0, false));
    EXPECT_TRUE(ui::mouseInRects(ui::Point(25, 5), rects, 2, false));
    EXPECT_FALSE(ui::mouseInRects(ui::Point(15, 5), rects, 2, false));
    EXPECT_TRUE(ui::mouseInRects(ui::Point(5, 0), rects, 1, true));    // top edge of a flipped rectangle
    // Unflipped, the edge at y 0 is outside and the one at y 10 inside, so of two rectangles
    // stacked edge to edge just one claims a point on the shared edge.
    EXPECT_FALSE(ui::mouseInRects(ui::Point(5, 0), rects, 1, false));
    EXPECT_TRUE(ui::mouseInRects(ui::Point(5, 10), rects, 1, false));
    EXPECT_FALSE(ui::mouseInRects(ui::Point(10, 5), rects, 1, true));  // the right edge is outside

    LinkButton b;
    int pressed = 0;
    b.setAction([&] { ++pressed; });
    b.setTitle("Forgot your password?");
    EXPECT_EQ("Forgot your password?", b.cell().attributedTitle.text);
    EXPECT_EQ(10, b.cell().attributedTitle.fontSize);
    EXPECT_EQ(ui::Color(0, 0, 1), b.cell().attributedTitle.color);
    EXPECT_FALSE(b.cell().bordered);
    EXPECT_TRUE(b.cell().showsBorderOnlyWhileMouseInside());
    EXPECT_EQ(1, b.cell().highlightsBy);
    b.mouseUp();
    EXPECT_EQ(1, pressed);   // the new cell kept the action
    b.setBounds(ui::Rect(0, 0, 80, 14));
    // Tag 0 means that no tracking rectangle is set yet; a later reset has to replace the old one,
    // which shows as a changed tag.
    EXPECT_EQ(0, b.trackingRectTag());
    b.resetCursorRects();
    const int first = b.trackingRectTag();
    b.resetCursorRects();
    EXPECT_NE(0, first);
    EXPECT_NE(first, b.trackingRectTag());
    EXPECT_EQ(ui::Rect(0, 0, 80, 14), b.cursorRect());
}

} // namespace ZV_UNIT_ID
