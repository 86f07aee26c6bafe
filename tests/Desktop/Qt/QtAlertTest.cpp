#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "QtAlertPresenter.h"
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

} // namespace ZV_UNIT_ID
