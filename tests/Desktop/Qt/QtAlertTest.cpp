#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "QtAlertPresenter.h"
#include "QtLoginWindow.h"
#include "QtTestHelpers.h"
#include "QtWindow.h"

namespace ZV_UNIT_ID {

using zvtest::spinUntil;

ui::AlertSpec clearAlert()
{
    ui::AlertSpec a;
    a.messageText = "Clear Received Package?";
    a.informativeText = "Are you sure you want to remove <b>Holiday</b> & <a href='x'>more</a>?";
    a.buttons = {"Clear", "Cancel", "Clear and Delete downloaded files"};
    return a;
}

// Presses the button titled title of the box shown next, once it is shown.
void pressWhenShown(const QString& title)
{
    QTimer* t = new QTimer;
    t->setInterval(10);
    QObject::connect(t, &QTimer::timeout, t, [t, title]() {
        QMessageBox* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        for (QAbstractButton* b : box->buttons())
            if (b->text() == title) {
                t->stop();
                t->deleteLater();
                b->click();
                return;
            }
    });
    t->start();
}

TEST(QtAlertPresenterTest, ModalAlertsAnswerTheirButtonFrom1000)
{
    ui::QtAlertPresenter alerts;
    pressWhenShown("Clear and Delete downloaded files");
    EXPECT_EQ(1002, alerts.runModal(clearAlert()));
    pressWhenShown("Clear");
    EXPECT_EQ(1000, alerts.runModal(clearAlert()));
    pressWhenShown("Cancel");
    EXPECT_EQ(1001, alerts.runModal(clearAlert()));
}

TEST(QtAlertPresenterTest, TextsArePlainAndTheFirstButtonIsTheDefault)
{
    ui::QtAlertPresenter alerts;
    std::unique_ptr<QMessageBox> box(alerts.createBox(clearAlert(), nullptr));
    EXPECT_EQ(Qt::PlainText, box->textFormat());
    box->show();
    QApplication::processEvents();
    bool sawInformative = false;
    for (QLabel* l : box->findChildren<QLabel*>()) {
        if (l->text().contains("Holiday")) {
            sawInformative = true;
            EXPECT_EQ(Qt::PlainText, l->textFormat()) << l->text().toStdString();
        }
    }
    EXPECT_TRUE(sawInformative);
    ASSERT_EQ(3, box->buttons().size());
    EXPECT_EQ("Clear", box->defaultButton()->text().toStdString());
    EXPECT_EQ("Cancel", box->escapeButton()->text().toStdString());
}

TEST(QtAlertPresenterTest, SheetIsWindowModalAndReportsItsButton)
{
    QWidget window;
    window.resize(500, 300);
    window.show();
    ui::QtWindow w(&window);
    ui::QtAlertPresenter alerts;
    int ended = 0;
    ui::AlertSpec a;
    a.messageText = "Do you really wish to quit?";
    a.buttons = {"Quit", "Cancel"};
    alerts.beginSheet(a, &w, [&](int b) { ended = b; });   // returns at once
    QMessageBox* box = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        box = window.findChild<QMessageBox*>();
        return box && box->isVisible();
    }));
    EXPECT_EQ(Qt::WindowModal, box->windowModality());
    EXPECT_EQ(0, ended);
    for (QAbstractButton* b : box->buttons())
        if (b->text() == "Cancel")
            b->click();
    ASSERT_TRUE(spinUntil([&] { return ended != 0; }));
    EXPECT_EQ(1001, ended);
}

// The sign-in window's "Sign In Failed!" sheet is the window's own, not
// the whole application's: with an application-modal box the window could
// not be closed once a later sign-in succeeded, and box stacked on box.
// Closing the window takes its sheet along, the sheet's end reported.
TEST(QtAlertPresenterTest, ASheetOnTheSignInWindowIsItsOwnAndGoesWithIt)
{
    ui::QtLoginWindow login;
    login.show();
    ASSERT_TRUE(spinUntil([&] { return login.widget()->isVisible(); }));
    ui::QtAlertPresenter alerts;
    ui::AlertSpec a;
    a.messageText = "Sign In Failed!";
    a.buttons = {"OK"};
    int ended = 0;
    alerts.beginSheet(a, &login, [&](int b) { ended = b; });
    QMessageBox* box = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        box = login.widget()->findChild<QMessageBox*>();
        return box && box->isVisible();
    })) << "the sheet is not the sign-in window's";
    EXPECT_EQ(Qt::WindowModal, box->windowModality());

    login.close();
    EXPECT_TRUE(spinUntil([&] { return !login.isVisible(); })) << "the sheet kept the window open";
    EXPECT_EQ(1000, ended);
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->isVisible() && qobject_cast<QMessageBox*>(w)) << "a sheet outlived its window";
}

} // namespace ZV_UNIT_ID

namespace ZV_UNIT_ID {

// Alerts are sized to their text as Qt's own message boxes are: a long
// text wraps in lines a reader takes in (not twenty characters), a path
// without spaces wraps too, and the box stays on the screen, on the test's
// 1280-pixel screen and on a small one alike.
TEST(QtAlertPresenterTest, LongTextsWrapInReadableLinesAndTheBoxFitsTheScreen)
{
    ui::QtAlertPresenter alerts;
    std::string sentence;
    while (sentence.size() < 900)
        sentence += "Zelvo could not read the list of the packages you sent and received. ";
    const std::string path = "/home/ann/" + std::string(400, 'p') + "/zelvo.save.bad";
    const struct {
        const char* name;
        std::string message, informative;
        int pixelSize;   // of the desktop's font; 0: Qt's default
    } cases[] = {
        {"short title, long text", "Your saved transfers could not be read.", sentence, 0},
        {"long title", sentence, "", 0},
        {"a path without spaces", "Error", "The damaged list was kept as " + path + ".", 0},
        // A large desktop font: the box's own limit of 500 pixels would
        // leave some 30 characters a line.
        {"a large font", "Your saved transfers could not be read.", sentence, 28},
    };
    const QFont savedFont = QApplication::font();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFont font = savedFont;
        if (c.pixelSize > 0)
            font.setPixelSize(c.pixelSize);
        QApplication::setFont(font);
        ui::AlertSpec a;
        a.messageText = c.message;
        a.informativeText = c.informative;
        std::unique_ptr<QMessageBox> box(alerts.createBox(a, nullptr));
        box->show();
        ASSERT_TRUE(spinUntil([&] { return box->isVisible(); }));
        QApplication::processEvents();
        const QRect screen = box->screen()->availableGeometry();
        const QRect frame = box->frameGeometry();
        EXPECT_TRUE(screen.contains(frame)) << frame.width() << "x" << frame.height();
        const QString longest = QString::fromStdString(c.informative.empty() ? c.message : c.informative);
        for (QLabel* l : box->findChildren<QLabel*>()) {
            if (l->text() != longest)
                continue;
            const int lines = std::max(1, l->height() / l->fontMetrics().lineSpacing());
            // At least 45 characters a line, on average.
            EXPECT_GE(longest.size() / lines, 45) << lines << " lines in " << l->width() << " px";
            EXPECT_LE(l->width(), screen.width());
        }
        box->hide();
    }
    QApplication::setFont(savedFont);

    // A short text keeps its one line (a width counted in average
    // characters wrapped "Could not send email." in two).
    ui::AlertSpec a;
    a.messageText = "Send email failed!";
    a.informativeText = "Could not send email.";
    std::unique_ptr<QMessageBox> box(alerts.createBox(a, nullptr));
    box->show();
    ASSERT_TRUE(spinUntil([&] { return box->isVisible(); }));
    QApplication::processEvents();
    int seen = 0;
    for (QLabel* l : box->findChildren<QLabel*>()) {
        if (l->text() != "Could not send email." && l->text() != "Send email failed!")
            continue;
        ++seen;
        // As wide as its text: it cannot wrap.
        EXPECT_GE(l->width(), l->fontMetrics().horizontalAdvance(l->text())) << l->text().toStdString() << " wraps";
    }
    EXPECT_EQ(2, seen);
}

} // namespace ZV_UNIT_ID
