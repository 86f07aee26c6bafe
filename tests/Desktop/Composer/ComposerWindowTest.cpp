// The composer's Qt window over the composer's values, with the fixture's
// recording facade: how it looks for a mail and for an upload (kept as
// artefacts and compared with the references), what typing, dropping,
// the keys, the toolbar and the sheets do, the package thumbnail drawn from
// a picture and from a movie's first frame, and the drawer.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <QApplication>
#include <QBuffer>
#include <QColumnView>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDropEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include "App/AppFixture.h"
#include "DesktopComposer.h"
#include "DesktopWindowBridge.h"
#include "IconCache.h"
#include "PosterFrame.h"
#include "QtCaptchaSheet.h"
#include "Qt/QtTestHelpers.h"
#include "QtComposerDrawer.h"
#include "QtComposerWindow.h"
#include "QtSenderIdentityWindow.h"
#include "ZVNodeInfo.h"

namespace ZV_UNIT_ID {

using zvtest::spinUntil;

// Puts a DesktopComposer on the services of AppFixture, so that a test opens a window with one of
// the show calls, acts on its Qt widgets through w() and reads the outcome from the controller
// through c(). Two clocks are in play: loop.runPosted() runs what the composer has posted to the
// fixture's loop, while spinUntil waits for what Qt does in its own time, such as showing or
// closing a window.
class ComposerWindow : public zvtest::AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        start();
        loop.advance(0.3);
        files = root + "/files";
        mkdir(files.c_str(), 0755);
        defaults->setValue("kEmailName", plat::SettingValue::text("Ann"));
        defaults->setValue("kEmailAddress", plat::SettingValue::text("ann@example.com"));
        composer.reset(new DesktopComposer());
    }
    void TearDown() override
    {
        // The composer goes first, while the fixture's services still stand, and Qt then gets to
        // deliver what the closing windows left in its queue. With the base torn down first, those
        // events would run over services already taken away.
        composer.reset();
        QCoreApplication::processEvents();
        AppFixture::TearDown();
    }
    void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    // Valid only between a show call and the window's closing, since qtWindow() is null once the
    // window has gone. Fetch it anew after a show call instead of keeping the reference.
    ui::QtComposerWindow& w() { return *composer->qtWindow(); }
    // The same limit as for w(): current() turns null when the window closes, so neither helper
    // may be used after that.
    ComposerWndController& c() { return *ComposerWndController::current(); }
    // The window as the user sees it, once its posted size text is in.
    QImage shot(const char* artefact)
    {
        loop.runPosted();
        QWidget* top = w().widget();
        QPalette pal = top->palette();
        // A fixed window colour, painted by the widget itself, keeps the desktop's own palette out
        // of the picture that is compared with the reference.
        pal.setColor(QPalette::Window, QColor(236, 236, 236));
        top->setPalette(pal);
        top->setAutoFillBackground(true);
        EXPECT_TRUE(spinUntil([&] { return top->isVisible(); }));
        QCoreApplication::processEvents();
        const QImage image = top->grab().toImage();
        const QString artefacts = QStringLiteral(ZV_BINARY_DIR "/Desktop/artefacts");
        // The picture is saved before it is compared, so it is there to look at, or to take as the
        // new reference, even when the comparison fails.
        QDir().mkpath(artefacts);
        EXPECT_TRUE(image.save(artefacts + "/" + artefact));
        return image;
    }
    void compareWithReference(const QImage& image, const char* name)
    {
        const QImage reference(QStringLiteral(ZV_SOURCE_DIR "/tests/data/desktop/") + name);
        // A failed ASSERT leaves only this helper: the calling test goes on with its next line, so
        // a missing reference does not stop the checks that follow.
        ASSERT_FALSE(reference.isNull()) << "no reference image " << name << "; the artefact is in the build's "
                                         << "Desktop/artefacts";
        EXPECT_EQ(reference.size(), image.size());
        const double share = zvtest::differingShare(image, reference);
        EXPECT_LT(share, 0.02) << name << " " << share;
        // The comparison tells a changed window: a band blacked out differs by far more.
        QImage changed = image;
        // Copies of a QImage share their pixels until one is painted on; the painter detaches this
        // copy, and the grabbed image stays as it was. The painter has to end before the copy is
        // read.
        QPainter p(&changed);
        // The band spans the full width, so in a window 400 high it covers 80/400, or 20 percent
        // of the picture, well over the 5 percent asked for below. A window higher than 1600 would
        // bring the band itself under that limit.
        p.fillRect(QRect(0, image.height() / 3, image.width(), 80), Qt::black);
        p.end();
        EXPECT_GT(zvtest::differingShare(changed, reference), 0.05) << name;
    }
    // Plays a drop as Qt delivers it, the enter event before the drop, both sent to the middle of
    // the target. sendEvent returns only when the event is handled, so the mime data can live on
    // the stack and the drop's accepted flag can be read right after. The list takes its drops on
    // its viewport, which is why callers pass that and not the table.
    void drop(QWidget* target, const std::vector<std::string>& paths, bool expectTaken)
    {
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& p : paths)
            urls << QUrl::fromLocalFile(QString::fromStdString(p));
        data.setUrls(urls);
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
        EXPECT_EQ(expectTaken, dropped.isAccepted());
        loop.runPosted();
    }
    // The texts as listed, which are file names without their folders; the full paths are in
    // c().files.
    std::vector<std::string> rows()
    {
        std::vector<std::string> out;
        for (int i = 0; i < w().fileTable()->count(); ++i)
            out.push_back(w().fileTable()->item(i)->text().toStdString());
        return out;
    }

    // Outlives the composer installed on it.
    std::unique_ptr<DesktopWindowBridge> windowsBridge;
    // Members are destroyed in reverse order, so the composer has to stay declared below the
    // bridge it may be installed on.
    std::unique_ptr<DesktopComposer> composer;
    std::string files;
};

TEST_F(ComposerWindow, MailAndUploadLookAsTheyDid)
{
    const std::string photos = files + "/Photos";
    mkdir(photos.c_str(), 0755);
    // The folder's content, like the names and texts here, can show in the grabbed window.
    // Changing any of them may call for a new reference picture.
    write(photos + "/a.jpg", std::string(300000, 'j'));
    composer->showComposerWithFiles({photos}, "bob@example.com, eve@example.com", "Our trip",
                                    "The pictures of the weekend.");
    loop.runPosted();
    EXPECT_EQ("Photos", w().nameField()->text().toStdString());
    EXPECT_EQ("Ann (ann@example.com)", w().editEmailLink()->text().toStdString());
    EXPECT_EQ((std::vector<std::string>{"Photos"}), rows());
    EXPECT_FALSE(w().emailAddressesField()->isHidden());
    EXPECT_TRUE(w().descriptionField2()->isHidden());
    EXPECT_EQ("Send", w().sendAndClear().label(0));
    EXPECT_EQ("Send package now", w().sendAndClear().toolTip(0));
    compareWithReference(shot("composer-send.png"), "composer-send.png");

    // An upload to a channel: the title, the channel line, the description.
    composer->showComposerForChannel("Weekend Channel", "tok", "Hiking", "Trails we walked");
    loop.runPosted();
    EXPECT_EQ("Hiking", w().nameField()->text().toStdString());
    EXPECT_EQ("Weekend Channel", w().editEmailLink()->text().toStdString());
    EXPECT_EQ("Channel:", w().fromLabel()->text().toStdString());
    EXPECT_EQ("Description:", w().subjectLabel()->text().toStdString());
    EXPECT_EQ("Item title", w().infoButton()->text().toStdString());
    EXPECT_EQ("Upload", w().sendAndClear().label(0));
    EXPECT_EQ("Upload files to Publisher", w().sendAndClear().toolTip(0));
    EXPECT_TRUE(w().emailAddressesField()->isHidden());
    EXPECT_TRUE(w().messageField()->isHidden());
    EXPECT_FALSE(w().descriptionField2()->isHidden());
    EXPECT_EQ("Trails we walked", w().descriptionField2()->toPlainText().toStdString());
    // Nothing has been added yet, so the field gives the limit instead of a total; an empty mail
    // composer shows the same text.
    EXPECT_EQ("Up to 1GB", w().totalSizeField()->text().toStdString());
    compareWithReference(shot("composer-upload.png"), "composer-upload.png");
}

// One window is carried through the whole test, so each step starts from what the one before it
// left: the files dropped first are the ones deleted later, and Clear at the end has every kind of
// field to empty.
TEST_F(ComposerWindow, TypingDroppingAndTheKeysReachTheComposer)
{
    write(files + "/a.txt", "aaaa");
    write(files + "/b.txt", "bbbbbb");
    composer->showComposerWithFiles({});
    loop.runPosted();
    EXPECT_EQ("Up to 1GB", w().totalSizeField()->text().toStdString());

    // Dropped files, each once, in drop order; the one file names the package.
    drop(w().fileTable()->viewport(), {files + "/a.txt"}, true);
    EXPECT_EQ("a.txt", c().name);
    EXPECT_EQ("a.txt", w().nameField()->text().toStdString());
    // a.txt is in the list already, so of the two only b.txt is added, and it goes behind a.txt
    // although it came first in this drop.
    drop(w().fileTable()->viewport(), {files + "/b.txt", files + "/a.txt"}, true);
    EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt"}), rows());
    // The name was taken from the single file; with a second file it no longer fits and is emptied
    // again.
    EXPECT_EQ("", c().name);

    // The name as typed: 65 characters become 64 with a beep; a colon at the
    // end goes with the alert.
    w().nameField()->setFocus();
    // The keys arrive one at a time: 64 are taken, and the 65th is turned away with the one beep
    // counted below. The beeps are counted from the start of the test, so a beep in any earlier
    // step would upset that number.
    QTest::keyClicks(w().nameField(), QString(65, 'n'));
    EXPECT_EQ(std::string(64, 'n'), c().name);
    EXPECT_EQ(64, w().nameField()->text().size());
    EXPECT_EQ(1, shell.beeps);
    w().nameField()->clear();
    QTest::keyClicks(w().nameField(), QStringLiteral("Trip:"));
    EXPECT_EQ("Trip", c().name);
    EXPECT_EQ("Trip", w().nameField()->text().toStdString());
    ASSERT_FALSE(alerts.shown.empty());
    QTest::keyClicks(w().emailAddressesField(), QStringLiteral("bob@example.com"));
    QTest::keyClicks(w().subjectField(), QStringLiteral("Hello"));
    QTest::keyClicks(w().messageField(), QStringLiteral("Body"));
    EXPECT_EQ("bob@example.com", c().recipients);
    EXPECT_EQ("Hello", c().subject);
    EXPECT_EQ("Body", c().message);

    // The delete key removes the selected rows.
    w().fileTable()->setFocus();
    w().fileTable()->setCurrentRow(0);
    // Row 0 is a.txt. The deletion has to reach both the shown list and the controller's paths, so
    // both are compared with b.txt alone.
    QTest::keyClick(w().fileTable(), Qt::Key_Delete);
    loop.runPosted();
    EXPECT_EQ((std::vector<std::string>{"b.txt"}), rows());
    EXPECT_EQ((std::vector<std::string>{files + "/b.txt"}), c().files);

    // The pop-up's send types: the recipients give way to the description.
    QComboBox* types = w().sendTypeButton();
    types->setCurrentIndex(1);
    // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user, so
    // the signal is sent by hand to stand for the click in the pop-up.
    Q_EMIT types->activated(1);
    EXPECT_EQ(1, c().sendType);
    EXPECT_TRUE(w().emailAddressesField()->isHidden());
    EXPECT_TRUE(w().subjectField()->isHidden());
    EXPECT_FALSE(w().descriptionField2()->isHidden());
    EXPECT_EQ("Get Link", w().sendAndClear().label(0));
    EXPECT_EQ("Get IM link to send to your IM buddies", w().sendAndClear().toolTip(0));
    QTest::keyClicks(w().descriptionField2(), QStringLiteral("About"));
    EXPECT_EQ("About", c().description);

    // Clear empties every field and the list.
    QTest::mouseClick(w().sendAndClear().button(1), Qt::LeftButton);
    // Segment 1 is Clear. The recipients and the description are both checked, though only one of
    // them is visible in the current send type.
    loop.runPosted();
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(c().files.empty());
    EXPECT_EQ("", w().emailAddressesField()->text().toStdString());
    EXPECT_EQ("", w().descriptionField2()->toPlainText().toStdString());
    EXPECT_EQ("", w().nameField()->text().toStdString());
}

TEST_F(ComposerWindow, PasswordDescriptionAndSenderSheets)
{
    write(files + "/a.txt", "aaaa");
    composer->showComposerWithFiles({files + "/a.txt"});
    loop.runPosted();

    // An account without passwords: the button only beeps.
    QTest::mouseClick(w().passwordButton(), Qt::LeftButton);
    EXPECT_FALSE(w().passwordPanel()->isVisible());
    EXPECT_EQ(1, shell.beeps);

    ci.subscriptionParams["allowPassword"] = "true";
    // The composer is shown again after the account's parameter has changed, so the test does not
    // depend on an open window noticing the change.
    composer->showComposerWithFiles({files + "/a.txt"});
    loop.runPosted();
    QTest::mouseClick(w().passwordButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return w().passwordPanel()->isVisible(); }));
    w().passwordField1()->setText("one");
    w().passwordField2()->setText("two");
    const std::size_t before = alerts.shown.size();
    // The handler is called directly and does its work before it returns, so the results can be
    // checked without waiting. "one" against "two" gives an alert, leaves the panel open and sets
    // no password.
    w().onPasswordOK();
    EXPECT_EQ(before + 1, alerts.shown.size());
    EXPECT_TRUE(w().passwordPanel()->isVisible());
    EXPECT_FALSE(c().hasPassword);
    // Only the second field is corrected: the first must still hold "one" after the refusal, or
    // the two would not match now.
    w().passwordField2()->setText("one");
    w().onPasswordOK();
    EXPECT_FALSE(w().passwordPanel()->isVisible());
    EXPECT_TRUE(c().hasPassword);
    EXPECT_EQ("one", c().password);
    EXPECT_EQ("This package is password protected", w().icon()->toolTip().toStdString());
    // Two empty fields take the password away again.
    QTest::mouseClick(w().passwordButton(), Qt::LeftButton);
    // Nothing is typed or cleared after the panel is opened again, so this also needs the panel to
    // come up with blank fields and not with the password set before.
    w().onPasswordOK();
    EXPECT_FALSE(c().hasPassword);
    EXPECT_EQ("", w().icon()->toolTip().toStdString());

    // The description sheet starts from the window's values and gives back its own.
    QTest::mouseClick(w().infoButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return w().descriptionPanel()->isVisible(); }));
    EXPECT_EQ("a.txt", w().nameField2()->text().toStdString());
    w().nameField2()->setText("Notes");
    w().descriptionField()->setPlainText("What I wrote");
    w().onDescriptionOK();
    EXPECT_EQ("Notes", c().name);
    EXPECT_EQ("Notes", w().nameField()->text().toStdString());
    EXPECT_EQ("What I wrote", c().description);
    QTest::mouseClick(w().infoButton(), Qt::LeftButton);
    w().nameField2()->setText("Dropped");
    // Cancel drops what was typed in the sheet: "Dropped" never reaches the controller, which
    // keeps the "Notes" of the last OK.
    w().onDescriptionCancel();
    EXPECT_EQ("Notes", c().name);

    // The sender line opens the sender's window: 65 characters are refused.
    QTest::mouseClick(w().editEmailLink(), Qt::LeftButton);
    ui::QtSenderIdentityWindow* who = composer->senderIdentityWindow();
    ASSERT_NE(nullptr, who);
    ASSERT_TRUE(spinUntil([&] { return who->isVisible(); }));
    EXPECT_EQ("Ann", who->fullName());
    // 65 is one more than the name may have. The refusal shows in two ways: the window stays open,
    // and the stored name is still "Ann".
    who->fullNameField()->setText(QString(65, 'x'));
    QTest::mouseClick(who->okButton(), Qt::LeftButton);
    EXPECT_TRUE(who->isVisible());
    EXPECT_EQ("Ann", defaults->stringForKey("kEmailName"));
    who->fullNameField()->setText("Ann Lee");
    who->emailField()->setText("ann.lee@example.com");
    QTest::mouseClick(who->okButton(), Qt::LeftButton);
    EXPECT_FALSE(who->isVisible());
    EXPECT_EQ("Ann Lee (ann.lee@example.com)", w().editEmailLink()->text().toStdString());

    // Closing the window keeps its frame and lets the composer go.
    w().widget()->close();
    // The composer is let go some time after close() returns, hence the wait. From here on w() and
    // c() have nothing to refer to, and only the stored settings are read.
    ASSERT_TRUE(spinUntil([&] { return ComposerWndController::current() == nullptr; }));
    EXPECT_EQ(nullptr, composer->qtWindow());
    ui::Rect saved;
    EXPECT_TRUE(ui::Window::frameFromText(defaults->stringForKey("kComposerWnd"), saved));
    EXPECT_GT(defaults->integerForKey("kComposerDrawerWidth"), 0);
}

TEST_F(ComposerWindow, AForwardedPackageKeepsItsFilesAndName)
{
    write(files + "/a.txt", "aaaa");
    ZVTransferState* r = addRecord(41, ZVTransferState::ZV_SENT, ZVTransferState::ZV_COMPLETE, L"Holiday");
    // The forwarded package brings its file list from this record, and the record's number, 41,
    // comes back as the controller's forwardID.
    r->m_files.push_back(ZVFileInfo(files + "/a.txt", 1));
    // As the lists forward it: through the windows' bridge, into a window.
    windowsBridge.reset(new DesktopWindowBridge(*bridge));
    composer->install(*windowsBridge);
    windowsBridge->showComposerForwarded(r);
    loop.runPosted();
    ASSERT_NE(nullptr, composer->qtWindow());
    EXPECT_TRUE(spinUntil([&] { return w().widget()->isVisible(); }));
    EXPECT_EQ(41u, c().forwardID);
    EXPECT_EQ((std::vector<std::string>{"a.txt"}), rows());
    // A forwarded package is fixed: its list, its name and the Clear segment are disabled, and the
    // title button gives way to a plain label. The drop further down must be refused for the same
    // reason.
    EXPECT_FALSE(w().fileTable()->isEnabled());
    EXPECT_FALSE(w().sendAndClear().isSegmentEnabled(1));
    EXPECT_FALSE(w().nameField()->isEnabled());
    EXPECT_TRUE(w().infoButton()->isHidden());
    EXPECT_FALSE(w().nameFieldLabel()->isHidden());
    write(files + "/b.txt", "b");
    drop(w().fileTable()->viewport(), {files + "/b.txt"}, false);
    EXPECT_EQ(1u, c().files.size());
}

TEST_F(ComposerWindow, ALinkAsksBeforeItReplacesADraft)
{
    // No draft: the link's composer opens without a question.
    ASSERT_TRUE(composer->composeFromLink("bob@example.com", "Hi", "Text"));
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ("bob@example.com", w().emailAddressesField()->text().toStdString());
    EXPECT_EQ("Text", w().messageField()->toPlainText().toStdString());
    // Typed behind the "Hi" from the link, this makes the subject "Hi there", which later tells
    // whether the draft was left alone.
    QTest::keyClicks(w().subjectField(), QStringLiteral(" there"));
    ui::QtComposerWindow* drafted = composer->qtWindow();

    // A draft: the user keeps it, and nothing of it changes.
    alerts.answers.push_back(ui::AlertFirstButton + 1);
    // The answer is queued beforehand because the question is asked and answered inside this call.
    // The second button keeps the draft and makes the call return false; the first button replaces
    // it.
    EXPECT_FALSE(composer->composeForChannelFromLink("Channel", "tok", "Title", "About"));
    ASSERT_EQ(1u, alerts.shown.size());
    EXPECT_EQ("Replace the package you are composing?", alerts.shown[0].alert.messageText);
    EXPECT_EQ(drafted, composer->qtWindow());
    EXPECT_EQ("Hi there", c().subject);
    EXPECT_EQ(ComposerWndController::SendEmail, c().sendType);

    // Replaced when the user says so.
    alerts.answers.push_back(ui::AlertFirstButton);
    // The count of alerts goes from one to two, so the question is asked anew for each link and
    // the earlier answer is not remembered.
    EXPECT_TRUE(composer->composeForChannelFromLink("Channel", "tok", "Title", "About"));
    EXPECT_EQ(2u, alerts.shown.size());
    EXPECT_EQ(ComposerWndController::Upload, c().sendType);
    EXPECT_EQ("", c().subject);
    EXPECT_EQ("Title", w().nameField()->text().toStdString());
}

TEST_F(ComposerWindow, TheCaptchaSheetOutlivesTheComposerItWasOn)
{
    // The handlers hold this vector by reference while the composer lives on in the fixture, so
    // each sheet begun here is also cancelled before the test returns.
    std::vector<int> ends;
    composer->showComposerWithFiles({});
    composer->beginCaptchaSheet([&](int code) { ends.push_back(code); });
    ui::QtCaptchaSheet* sheet = composer->captchaSheet();
    ASSERT_NE(nullptr, sheet);
    ASSERT_TRUE(spinUntil([&] { return sheet->dialog() && sheet->dialog()->isVisible(); }));
    sheet->onCancel();
    // Cancel reports code 0 to the handler given at the beginning, once and before onCancel()
    // returns.
    EXPECT_EQ((std::vector<int>{0}), ends);
    EXPECT_FALSE(sheet->dialog()->isVisible());
    // The composer closes and goes; the next one begins the same sheet.
    w().widget()->close();
    ASSERT_TRUE(spinUntil([&] { return composer->qtWindow() == nullptr; }));
    // Objects released with deleteLater go only when their DeferredDelete event is delivered, so
    // it is sent by hand. A dialog still owned by the closed window would be destroyed with it
    // here, and the next check would find it missing.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_NE(nullptr, sheet->dialog());
    composer->showComposerWithFiles({});
    composer->beginCaptchaSheet([&](int code) { ends.push_back(code); });
    EXPECT_EQ(sheet, composer->captchaSheet());
    ASSERT_TRUE(spinUntil([&] { return sheet->dialog()->isVisible(); }));
    // The kept dialog has to move to the new window. The handler moves too: the second cancel adds
    // a single 0, so the first handler is not called again.
    EXPECT_EQ(w().widget(), sheet->dialog()->parentWidget());
    sheet->onCancel();
    EXPECT_EQ((std::vector<int>{0, 0}), ends);
}

// Where the thumbnail's opaque pixels lie along a row or a column.
struct ThumbSpan {
    // Both stay -1 when no opaque pixel is met, which is how the tests recognise a blank
    // thumbnail.
    int first = -1, last = -1;
};
// With alongColumn the column x = at is walked from top to bottom, otherwise the row y = at from
// left to right. A pixel counts when its alpha is over 128, so a faint blended edge is left out.
// Only the outermost hits are kept; gaps between them do not show.
ThumbSpan opaqueSpan(const QImage& img, bool alongColumn, int at)
{
    ThumbSpan s;
    const int n = alongColumn ? img.height() : img.width();
    for (int i = 0; i < n; ++i) {
        const QRgb px = alongColumn ? img.pixel(at, i) : img.pixel(i, at);
        if (qAlpha(px) > 128) {
            if (s.first < 0)
                s.first = i;
            s.last = i;
        }
    }
    return s;
}

// A plain red picture encoded in the given format. It has no transparency, so clear pixels in a
// thumbnail can come only from the area around the picture. The string is built with its length
// because encoded bytes may contain zeros.
std::string pictureBytes(int w, int h, const char* format)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::red);
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    img.save(&out, format);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QImage pngImage(const std::string& png)
{
    QImage img;
    img.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG");
    return img;
}

TEST_F(ComposerWindow, ThumbnailsFromPicturesAndMovieFrames)
{
    // 200 x 100 fills 100 x 50 from y 12; 100 x 200 fills 37 x 75 from x 31.
    QImage wide = pngImage(DesktopComposer::thumbnailPng(pictureBytes(200, 100, "PNG")));
    ASSERT_EQ(QSize(100, 75), wide.size());
    const ThumbSpan rowsOfWide = opaqueSpan(wide, true, 50);
    EXPECT_EQ(12, rowsOfWide.first);
    EXPECT_EQ(61, rowsOfWide.last);
    EXPECT_GT(qRed(wide.pixel(50, 30)), 200);
    QImage tall = pngImage(DesktopComposer::thumbnailPng(pictureBytes(100, 200, "JPG")));
    const ThumbSpan colsOfTall = opaqueSpan(tall, false, 40);
    EXPECT_EQ(31, colsOfTall.first);
    EXPECT_EQ(67, colsOfTall.last);
    // A picture file is read at the size it is drawn at; the same place.
    write(files + "/wide.png", pictureBytes(2000, 1000, "PNG"));
    QImage fromFile = pngImage(composer->renderThumbnail(files + "/wide.png", false));
    EXPECT_EQ(12, opaqueSpan(fromFile, true, 50).first);
    EXPECT_EQ(61, opaqueSpan(fromFile, true, 50).last);
    EXPECT_EQ(-1, opaqueSpan(pngImage(composer->renderThumbnail(files + "/missing.jpg", false)), true, 50).first);
    // Bytes that are no picture leave a blank thumbnail.
    QImage blank = pngImage(DesktopComposer::thumbnailPng("not a picture"));
    // The size is checked first, since an image that failed to load has no rows and would give a
    // span of -1 as well.
    ASSERT_EQ(QSize(100, 75), blank.size());
    EXPECT_EQ(-1, opaqueSpan(blank, true, 50).first);

    // A movie's first frame, made by ffmpegthumbnailer; the file's name is
    // handed over as it stands, however it looks.
    const std::string movie = files + "/-x; touch pwned.mp4";
    // The name is quoted for this shell and follows "--", so the file really gets its odd name. At
    // 64 x 48 the movie has the thumbnail's 4:3 shape and fills it, which puts the pixel tested
    // below well inside the frame.
    ASSERT_EQ(0, zvtest::runCommand("ffmpeg -loglevel error -y -f lavfi -i color=c=red:size=64x48:rate=10 -t 1 "
                                    "-pix_fmt yuv420p -- '" + movie + "'").exitCode)
        << "ffmpeg must be installed";
    QImage frame = pngImage(composer->renderThumbnail(movie, true));
    ASSERT_EQ(QSize(100, 75), frame.size());
    // The video encoding shifts the colours a little, so red is tested with bounds and not for an
    // exact value.
    EXPECT_GT(qRed(frame.pixel(50, 37)), 200);
    EXPECT_LT(qGreen(frame.pixel(50, 37)), 60);
    // A shell given the bare name would split it at the semicolon and run touch. The file this
    // would make is looked for in the movie's folder and in the current one.
    EXPECT_NE(0, access((files + "/pwned.mp4").c_str(), F_OK));
    EXPECT_NE(0, access("pwned.mp4", F_OK));
    // Not a movie: no frame, a blank thumbnail.
    write(files + "/fake.mp4", "no movie here");
    EXPECT_EQ(-1, opaqueSpan(pngImage(composer->renderThumbnail(files + "/fake.mp4", true)), true, 50).first);
}

TEST_F(ComposerWindow, ThePosterFrameToolIsBoundedAndLeavesNothingBehind)
{
    const std::string tmp = root + "/tmp";
    mkdir(tmp.c_str(), 0700);
    // The tool's temporary folders are sent to an empty folder of the test's own, which can then
    // be listed at the end to see what was left.
    saveEnv("TMPDIR", tmp);
    // The program and its time-out are static, shared by every test in the process, so they are
    // put back after the last call.
    const std::string savedProgram = plat::PosterFrame::program;
    const int savedTimeout = plat::PosterFrame::timeoutMs;
    // The tool gets /dev/null on 0-2 and nothing else of this process: not a
    // listening or a connected socket nor a file left open without
    // close-on-exec, as Asio leaves the engine's sockets. The stand-in lists
    // its shell's descriptors, where only the script it runs may be added
    // (from a subshell: dash opens a command's redirection in itself).
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_LE(0, listener);
    // The zeroed address leaves the port at 0, which lets the system pick a free one.
    sockaddr_in any = sockaddr_in();
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof(any)));
    ASSERT_EQ(0, ::listen(listener, 1));
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    const std::string heldPath = root + "/held";
    const int held = ::open(heldPath.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_LE(0, held);
    const std::string lister = root + "/list.sh";
    const std::string listing = root + "/fds.txt";
    // In a subshell $$ is still the number of the script's own shell, so that shell's descriptors
    // are listed and not those of ls. The exit code 1 makes extract() report failure.
    write(lister, "#!/bin/sh\n(ls -l /proc/$$/fd/ > '" + listing + "')\nexit 1\n");
    chmod(lister.c_str(), 0755);
    plat::PosterFrame::program = lister;
    std::string none;
    EXPECT_FALSE(plat::PosterFrame::extract(files + "/any.mp4", none));
    ::close(listener);
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(held);
    {
        const std::string fds = zvtest::readFile(listing);
        std::istringstream lines(fds);
        std::string line;
        std::vector<int> seen;
        while (std::getline(lines, line)) {
            const size_t arrow = line.find(" -> ");
            if (arrow == std::string::npos)
                continue;
            // A line ends like "10 -> /dev/null", so the number lies between the last space before
            // the arrow and the arrow itself; the target starts 4 characters after the arrow's
            // leading space. The "total" line has no arrow and is skipped above.
            const size_t name = line.rfind(' ', arrow - 1) + 1;
            const int fd = std::stoi(line.substr(name, arrow - name));
            const std::string target = line.substr(arrow + 4);
            seen.push_back(fd);
            if (fd <= 2)
                EXPECT_EQ("/dev/null", target) << "descriptor " << fd << "\n" << fds;
            else
                EXPECT_EQ(lister, target) << "the tool holds descriptor " << fd << " of ours\n" << fds;
        }
        // Without this an empty listing would pass, as the loop would have had nothing to check.
        EXPECT_LE(3u, seen.size()) << fds;
    }
    // A tool that hangs is killed at the time-out and reaped.
    const std::string hang = root + "/hang.sh";
    const std::string pidFile = root + "/hang.pid";
    // exec puts sleep in the shell's place under the same process number, so the number written is
    // that of the process the time-out has to kill. It would sleep for 60 seconds against a limit
    // of 300 ms.
    write(hang, "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 60\n");
    chmod(hang.c_str(), 0755);
    plat::PosterFrame::program = hang;
    plat::PosterFrame::timeoutMs = 300;
    // Starts with old content to show that a failed call empties the string instead of leaving it
    // as it was.
    std::string png = "old";
    EXPECT_FALSE(plat::PosterFrame::extract(files + "/any.mp4", png));
    EXPECT_EQ("", png);
    const std::string pid = zvtest::readFile(pidFile);
    ASSERT_FALSE(pid.empty());
    // Signal 0 sends nothing and only asks whether the process exists. One that was killed but not
    // waited for would still be found, so -1 shows it was reaped too.
    EXPECT_EQ(-1, kill(std::stoi(pid), 0)) << "the hanging tool still runs";
    // A tool that is not there gives nothing either.
    plat::PosterFrame::program = root + "/no-such-tool";
    EXPECT_FALSE(plat::PosterFrame::extract(files + "/any.mp4", png));
    plat::PosterFrame::program = savedProgram;
    plat::PosterFrame::timeoutMs = savedTimeout;
    // Each call's private folder is gone.
    EXPECT_EQ("", zvtest::runCommand("ls -A '" + tmp + "'").out);
}

TEST_F(ComposerWindow, TheIconCacheKeepsTheFirstSizeOfAnExtension)
{
    ui::IconCache& cache = ui::IconCache::sharedInstance();
    EXPECT_EQ(&cache, &ui::IconCache::sharedInstance());
    const QPixmap big = cache.iconForExtension("pdf", 32);
    ASSERT_FALSE(big.isNull());
    const QPixmap again = cache.iconForExtension("pdf", 16);
    // Equal cache keys mean the two pixmaps share the same content: the request for 16 got the 32
    // version back, not a scaled copy.
    EXPECT_EQ(big.cacheKey(), again.cacheKey());
    EXPECT_EQ(big.size(), again.size());
    // The cache is shared by the whole process, so this holds only while nothing has asked for
    // "txt" at another size before.
    EXPECT_EQ(16, cache.iconForExtension("txt", 16).width());
}

TEST_F(ComposerWindow, TheDrawerShowsMediaOrTheHomeFolderWithoutHiddenEntries)
{
    const std::string media = root + "/media";
    // The empty entry makes the media folder itself and has to come first, because mkdir does not
    // create missing parents.
    for (const char* d : {"", "/movies", "/music", "/photos"})
        mkdir((media + d).c_str(), 0755);
    write(media + "/movies/b.mp4", "m");
    write(media + "/movies/a.mov", "m");
    write(media + "/movies/.hidden.mp4", "m");
    write(media + "/movies/notes.txt", "t");
    write(media + "/music/song.mp3", "s");
    write(media + "/photos/p.jpg", "p");
    ui::QtComposerDrawer drawer({media + "/movies", media + "/music", media + "/photos"}, home);
    EXPECT_TRUE(drawer.mediaBrowserLoaded());
    EXPECT_FALSE(drawer.mediaDropDown()->isHidden());
    EXPECT_EQ(ui::QtComposerDrawer::Movies, drawer.source());
    // b.mp4 was written before a.mov, so the order here comes from sorting. The hidden movie and
    // the text file are left out.
    EXPECT_EQ((std::vector<std::string>{media + "/movies/a.mov", media + "/movies/b.mp4"}), drawer.mediaFiles());
    EXPECT_EQ(2, drawer.mediaBrowser()->count());
    // The menu: three sources, a separator and the file browser.
    EXPECT_EQ(5, drawer.mediaDropDown()->count());
    EXPECT_EQ("File Manager", drawer.mediaDropDown()->itemText(4).toStdString());
    drawer.setDrawerView(ui::QtComposerDrawer::Music);
    EXPECT_EQ((std::vector<std::string>{media + "/music/song.mp3"}), drawer.mediaFiles());
    drawer.setDrawerView(ui::QtComposerDrawer::Photos);
    EXPECT_EQ((std::vector<std::string>{media + "/photos/p.jpg"}), drawer.mediaFiles());
    // 7 is none of the sources, so the call changes nothing and the drawer stays on Photos.
    drawer.setDrawerView(7);
    EXPECT_EQ(ui::QtComposerDrawer::Photos, drawer.source());
    // Media dragged out go as file addresses.
    QMimeData* data = drawer.mediaBrowser()->model()->mimeData({drawer.mediaBrowser()->model()->index(0, 0)});
    ASSERT_NE(nullptr, data);
    ASSERT_EQ(1, data->urls().size());
    EXPECT_EQ(media + "/photos/p.jpg", data->urls()[0].toLocalFile().toStdString());
    delete data;
    drawer.setDrawerView(ui::QtComposerDrawer::Finder);
    EXPECT_TRUE(drawer.mediaBrowser()->isHidden());
    EXPECT_FALSE(drawer.fileBrowser()->isHidden());

    // Without media folders: the home folder's browser and no source menu.
    mkdir((home + "/Shown").c_str(), 0755);
    mkdir((home + "/.secret").c_str(), 0755);
    ASSERT_EQ(0, symlink((root + "/nowhere").c_str(), (home + "/broken").c_str()));
    // A folder that does not exist and two empty paths all count as no media, so the drawer falls
    // back to the home folder.
    ui::QtComposerDrawer plain({root + "/none", "", ""}, home);
    EXPECT_FALSE(plain.mediaBrowserLoaded());
    EXPECT_TRUE(plain.mediaDropDown()->isHidden());
    EXPECT_EQ(ui::QtComposerDrawer::Finder, plain.source());
    EXPECT_EQ(home, plain.path());
    ui::QtComposerNodeModel* model = plain.nodeModel();
    const QModelIndex top = model->index(QString::fromStdString(home));
    // The model reads the folder in the background, so it is asked again until rows arrive. Two
    // are expected, Shown and the broken link; .secret must not be among them.
    ASSERT_TRUE(spinUntil([&] {
        model->fetchMore(top);
        return model->rowCount(top) >= 2;
    }));
    std::vector<std::string> names;
    for (int i = 0; i < model->rowCount(top); ++i)
        names.push_back(model->fileName(model->index(i, 0, top)).toStdString());
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), ".secret"));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "Shown"));
    const QModelIndex broken = model->index(QString::fromStdString(home + "/broken"));
    ASSERT_TRUE(broken.isValid());
    // A link whose target is missing is still listed but cannot be chosen, while an ordinary
    // folder beside it stays enabled.
    EXPECT_FALSE(model->flags(broken) & Qt::ItemIsEnabled);
    EXPECT_TRUE(model->flags(model->index(QString::fromStdString(home + "/Shown"))) & Qt::ItemIsEnabled);
}

} // namespace ZV_UNIT_ID
