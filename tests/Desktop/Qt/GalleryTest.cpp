#include <gtest/gtest.h>

#include "QtTestHelpers.h"

#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>

#include "Application.h"
#include "Dialogs.h"
#include "FakeAlertPresenter.h"
#include "QtAlertPresenter.h"
#include "QtApplication.h"
#include "QtControls.h"
#include "QtViewHost.h"
#include "ReceiverProgressIndicator.h"
#include "ReceiverProgressView.h"
#include "SenderProgressIndicator.h"
#include "ShellContext.h"

namespace ZV_UNIT_ID {

// The share of pixels whose colour differs by more than 64 in a channel.

// Three alerts of the catalogue, as the alerts presenter builds them, and
// the progress bars of the rows in their states, in one window; its image
// is kept as an artefact and compared with the reference with a tolerance.
TEST(GalleryTest, AlertsAndProgressBarsLookAsTheyDid)
{
    // Active, as while the user works with it (under Xvfb no window has the
    // focus), with the images of the Qt backend.
    ui::QtImageLoader images("");
    ui::FakeApplication app(images);
    ui::setApplication(&app);

    // The alerts' texts come from the catalogue itself.
    ui::FakeAlertPresenter recorded;
    ShellContext saved = shellContext();
    shellContext().alerts = &recorded;
    shellContext().webSiteAddress = "http://www.zelvo.test";
    Dialogs::dialogsClearReceivedItem("Holiday <pictures>", true);
    Dialogs::dialogOldZelvoFile();
    Dialogs::dialogAlreadySubscribed("Films", "http://channels.zelvo.test/films");
    shellContext() = saved;
    ASSERT_EQ(3u, recorded.shown.size());

    // The views outlive the window whose hosts draw them.
    ReceiverProgressIndicator running, paused;
    SenderProgressIndicator sending, packaging;
    running.awakeFromNib();
    paused.awakeFromNib();
    sending.awakeFromNib();
    packaging.awakeFromNib();
    paused.setPaused(true);
    packaging.setPackaging(true);
    running.setDoubleValue(620);
    paused.setDoubleValue(250);
    sending.setDoubleValue(1000);
    packaging.setDoubleValue(480);
    ReceiverProgressView gradient;
    ReceiverProgressView::setTag(50);

    QWidget gallery;
    gallery.setWindowTitle("Zelvo gallery");
    gallery.setFixedSize(1200, 400);
    QPalette pal = gallery.palette();
    pal.setColor(QPalette::Window, QColor(236, 236, 236));
    gallery.setPalette(pal);
    gallery.setAutoFillBackground(true);
    QGridLayout* grid = new QGridLayout(&gallery);
    ui::QtAlertPresenter presenter;
    for (int i = 0; i < 3; ++i) {
        QMessageBox* box = presenter.createBox(recorded.shown[i].alert, &gallery);
        box->setWindowFlags(Qt::Widget);   // drawn inside the gallery, not as a window of its own
        box->setFixedSize(390, 230);
        grid->addWidget(box, 0, i, Qt::AlignTop);
    }

    struct Bar {
        const char* label;
        ui::View* view;
    } bars[] = {{"Receiving, 62 %", &running}, {"Paused, 25 %", &paused}, {"Sent", &sending},
                {"Packaging, 48 %", &packaging}, {"Gradient bar, 50 %", &gradient}};
    int row = 1;
    for (const Bar& b : bars) {
        grid->addWidget(ui::newPlainLabel(b.label, &gallery), row, 0);
        ui::QtViewHost* host = new ui::QtViewHost(*b.view, &gallery);
        host->setFixedSize(700, 12);
        grid->addWidget(host, row, 1, 1, 2);
        ++row;
    }
    gallery.show();
    QApplication::processEvents();

    const QImage shot = gallery.grab().toImage();
    const QString artefacts = QStringLiteral(ZV_BINARY_DIR "/Desktop/artefacts");
    QDir().mkpath(artefacts);
    ASSERT_TRUE(shot.save(artefacts + "/gallery.png"));

    const QImage reference(QStringLiteral(ZV_SOURCE_DIR "/tests/data/desktop/gallery.png"));
    ASSERT_FALSE(reference.isNull()) << "no reference image; the artefact is in " << artefacts.toStdString();
    EXPECT_EQ(reference.size(), shot.size());
    const double share = zvtest::differingShare(shot, reference);
    EXPECT_LT(share, 0.02) << share;

    // The comparison itself tells a changed picture: the same window with
    // the second alert gone differs by far more than the tolerance.
    QImage changed = shot;
    QPainter p(&changed);
    p.fillRect(QRect(400, 0, 390, 230), Qt::black);
    p.end();
    EXPECT_GT(zvtest::differingShare(changed, reference), 0.05);

    ReceiverProgressView::setTag(0);
    ui::setApplication(nullptr);
}

} // namespace ZV_UNIT_ID
