#include <gtest/gtest.h>

#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "QtExpiredWindow.h"
#include "QtTestHelpers.h"

namespace ZV_UNIT_ID {

// The window as the user meets it after the count: its look kept as an
// artefact and compared with the reference with a tolerance; OK appears
// only then; the buttons reach their handlers, and however the window
// closes its close handler runs once.
TEST(QtExpiredWindowTest, TheOutcomeLooksAsItDidAndEveryCloseIsReportedOnce)
{
    std::vector<std::string> seen;
    {
        ui::QtExpiredWindow w;
        w.onOK([&] { seen.push_back("ok"); });
        w.onCancel([&] { seen.push_back("cancel"); });
        w.onExplain([&] { seen.push_back("explain"); });
        w.onClose([&] { seen.push_back("closed"); });
        w.setPackageName("Holiday <b>photos</b>");
        w.setOKHidden(true);
        w.setDescription("Checking other sources...\n\n(Please wait 10 seconds)");
        w.showKey();
        ASSERT_TRUE(zvtest::spinUntil([&] { return w.dialog()->isVisible(); }));
        EXPECT_FALSE(w.okButton()->isVisible());
        // A sender's name is shown as it is, never as markup.
        EXPECT_EQ(Qt::PlainText, w.description()->textFormat());

        w.setDescription("You may still be able to download this package from 3 people currently sharing it");
        w.setOKHidden(false);
        ASSERT_TRUE(zvtest::spinUntil([&] { return w.okButton()->isVisible(); }));
        const QImage shot = w.dialog()->grab().toImage();
        const QString artefacts = QStringLiteral(ZV_BINARY_DIR "/Desktop/artefacts");
        QDir().mkpath(artefacts);
        ASSERT_TRUE(shot.save(artefacts + "/expired.png"));
        const QImage reference(QStringLiteral(ZV_SOURCE_DIR "/tests/data/desktop/expired.png"));
        ASSERT_FALSE(reference.isNull()) << "no reference image; the artefact is in " << artefacts.toStdString();
        const double share = zvtest::differingShare(shot, reference);
        EXPECT_LT(share, 0.02) << share;

        QTest::mouseClick(w.explainLink(), Qt::LeftButton);
        QTest::mouseClick(w.cancelButton(), Qt::LeftButton);
        QTest::mouseClick(w.okButton(), Qt::LeftButton);
        EXPECT_EQ((std::vector<std::string>{"explain", "cancel", "ok"}), seen);
        // The controller closes the window itself...
        w.close();
        EXPECT_FALSE(w.dialog()->isVisible());
        w.close();
        EXPECT_EQ((std::vector<std::string>{"explain", "cancel", "ok", "closed"}), seen);

        // ...or the user does, with Escape or the close box.
        seen.clear();
        w.showKey();
        ASSERT_TRUE(zvtest::spinUntil([&] { return w.dialog()->isVisible(); }));
        QTest::keyClick(w.dialog(), Qt::Key_Escape);
        ASSERT_TRUE(zvtest::spinUntil([&] { return !w.dialog()->isVisible(); }));
        seen.push_back("hidden");
        w.showKey();
        ASSERT_TRUE(zvtest::spinUntil([&] { return w.dialog()->isVisible(); }));
        w.dialog()->close();
        ASSERT_TRUE(zvtest::spinUntil([&] { return !w.dialog()->isVisible(); }));
        EXPECT_EQ((std::vector<std::string>{"closed", "hidden", "closed"}), seen);
        seen.clear();
    }
    // A window that goes says nothing more.
    EXPECT_TRUE(seen.empty());
}

} // namespace ZV_UNIT_ID
