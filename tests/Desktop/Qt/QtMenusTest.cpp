#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "QtMenuImages.h"
#include "QtMenuPopUp.h"
#include "QtPainter.h"

namespace ZV_UNIT_ID {

// The online-status items at the top of the status menu: one checked at a
// time, titles shown as given, a choice reported by index.
TEST(QtMenusTest, StatusPopUpInAMenu)
{
    QMenu menu;
    ui::QtImageLoader images("");
    ui::QtMenuPopUp popUp(&menu, 3, &images);
    menu.addAction(QStringLiteral("Show Zelvo"));
    ASSERT_EQ(5, menu.actions().size());   // three items, a separator, the rest
    EXPECT_TRUE(menu.actions()[3]->isSeparator());
    popUp.setItemTitle(0, "Premium Sign In & Out");
    EXPECT_EQ("Premium Sign In & Out", popUp.itemTitle(0));
    popUp.setItemImage(2, "StatusAvailable");
    EXPECT_FALSE(popUp.action(2)->icon().isNull());
    popUp.setItemImage(1, "no such image");
    EXPECT_TRUE(popUp.action(1)->icon().isNull());

    std::vector<int> chosen;
    popUp.onChoose([&](int i) { chosen.push_back(i); });
    popUp.selectItem(1);
    EXPECT_EQ(1, popUp.selectedItem());
    popUp.action(2)->trigger();
    EXPECT_EQ(2, popUp.selectedItem());
    EXPECT_FALSE(popUp.action(1)->isChecked());
    EXPECT_EQ((std::vector<int>{2}), chosen);
    popUp.selectItem(7);
    EXPECT_EQ(2, popUp.selectedItem());
}

// The status item's four frames differ from each other and from the
// resting image; the icon's online and offline forms differ.
TEST(QtMenusTest, DrawnImagesAreDistinct)
{
    std::vector<QImage> frames;
    for (const char* n : {"menubar_normal", "menubar_upload1", "menubar_upload2", "menubar_upload3", "menubar_upload4"}) {
        frames.push_back(ui::QtMenuImages::image(n));
        ASSERT_FALSE(frames.back().isNull()) << n;
        EXPECT_EQ(QSize(22, 22), frames.back().size()) << n;
    }
    for (std::size_t i = 0; i < frames.size(); ++i)
        for (std::size_t j = i + 1; j < frames.size(); ++j)
            EXPECT_NE(frames[i], frames[j]) << i << " " << j;
    EXPECT_NE(ui::QtMenuImages::image("Zelvo"), ui::QtMenuImages::image("ZelvoOff"));
    for (const char* n : {"menubar_upload0", "menubar_upload5", "menubar_upload", "Zelvo2"})
        EXPECT_TRUE(ui::QtMenuImages::image(n).isNull()) << n;
    // Reached through the application's image loader by name.
    ui::QtImageLoader images("");
    EXPECT_NE(nullptr, images.load("ToolbarStoragePrefs", false));
}

} // namespace ZV_UNIT_ID
