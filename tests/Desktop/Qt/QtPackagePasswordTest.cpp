#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "QtPackagePasswordWindow.h"
#include "QtTestHelpers.h"

namespace ZV_UNIT_ID {

// The sheet as the user meets it: typed into, its look kept as an artefact
// and compared with the reference with a tolerance; OK reports the typed
// password, and a refused one is cleared for another try.
TEST(QtPackagePasswordTest, TypedPasswordReachesOKAndTheSheetLooksAsItDid)
{
    ui::QtPackagePasswordWindow w;
    std::vector<std::string> seen;
    w.onOK([&] {
        seen.push_back("ok " + w.password());
        if (w.password() == "wrong")
            w.clearPassword();
        else
            w.endSheet(1);
    });
    w.onCancel([&] { seen.push_back("cancel"); });
    w.setSenderText("Need the password? Please contact ann@example.test.");
    w.beginSheet();
    ASSERT_TRUE(zvtest::spinUntil([&] { return w.dialog()->isVisible(); }));
    QTest::keyClicks(w.field(), QStringLiteral("wrong"));
    EXPECT_EQ(QLineEdit::Password, w.field()->echoMode());

    const QImage shot = w.dialog()->grab().toImage();
    const QString artefacts = QStringLiteral(ZV_BINARY_DIR "/Desktop/artefacts");
    QDir().mkpath(artefacts);
    ASSERT_TRUE(shot.save(artefacts + "/package-password.png"));
    const QImage reference(QStringLiteral(ZV_SOURCE_DIR "/tests/data/desktop/package-password.png"));
    ASSERT_FALSE(reference.isNull()) << "no reference image; the artefact is in " << artefacts.toStdString();
    const double share = zvtest::differingShare(shot, reference);
    EXPECT_LT(share, 0.02) << share;

    QTest::mouseClick(w.okButton(), Qt::LeftButton);
    EXPECT_EQ((std::vector<std::string>{"ok wrong"}), seen);
    EXPECT_TRUE(w.field()->text().isEmpty());
    EXPECT_TRUE(w.dialog()->isVisible());
    QTest::keyClicks(w.field(), QStringLiteral("s3cret"));
    QTest::mouseClick(w.okButton(), Qt::LeftButton);
    EXPECT_EQ((std::vector<std::string>{"ok wrong", "ok s3cret"}), seen);
    EXPECT_FALSE(w.dialog()->isVisible());
}

// The sender's name is the package's, from outside: shown as written, a
// link or markup in it never taking effect.
TEST(QtPackagePasswordTest, TheSenderIsShownAsPlainText)
{
    ui::QtPackagePasswordWindow w;
    const std::string text = "Need the password? Please contact <b>Eve</b> <a href='file:///etc/passwd'>here</a>.";
    w.setSenderText(text);
    QLabel* sender = nullptr;
    for (QLabel* l : w.dialog()->findChildren<QLabel*>())
        if (l->text().toStdString() == text)
            sender = l;
    ASSERT_NE(nullptr, sender);
    EXPECT_EQ(Qt::PlainText, sender->textFormat());
    EXPECT_FALSE(sender->openExternalLinks());
}

} // namespace ZV_UNIT_ID
