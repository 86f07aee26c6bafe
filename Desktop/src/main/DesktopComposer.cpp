/*
 * Shows the composer controller on screen with Qt and carries data both ways between its fields
 * and the widgets. Each show or compose call obtains a controller, builds a new window around it,
 * lets the controller fill itself and then brings the window forward. Edits travel back through
 * handlers that look up the current controller at the moment of the event, and fieldsChanged
 * pushes the controller's state into the widgets. Closing saves the layout and leaves the release
 * of controller and window to a later turn of the event loop. The captcha sheet and the sender
 * window are held apart from the composer window and can outlive it.
 */
#include "DesktopComposer.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolBar>

#include "Alert.h"
#include "CaptchaWndController.h"
#include "DesktopWindowBridge.h"
#include "EditEmailWndController.h"
#include "IconCache.h"
#include "FilesAndFolders.h"
#include "MainWndController.h"
#include "PosterFrame.h"
#include "QtCaptchaSheet.h"
#include "QtComposerDrawer.h"
#include "QtComposerWindow.h"
#include "QtControls.h"
#include "QtSenderIdentityWindow.h"
#include "QtWebView.h"
#include "Services.h"
#include "Shell.h"
#include "ShellContext.h"
#include "UserDefaults.h"
#include "Widgets.h"
#include "ZVTransferState.h"

namespace {

// Set by the constructor and cleared by the destructor, so it is null while no composer host
// exists.
DesktopComposer* g_desktopComposer = nullptr;

// Segment 0's label and tooltip by send type.
const char* const kComposerSendLabels[4] = {"Send", "Get Link", "Get Code", "Upload"};
const char* const kComposerSendTips[4] = {"Send package now", "Get IM link to send to your IM buddies",
                                          "Get web code to post this package to your site",
                                          "Upload files to Publisher"};

// Can be null, so callers test it before reading or writing a setting.
plat::UserDefaults* composerDefaults() { return plat::services().defaults; }

} // namespace

// Deferred callbacks hold m_alive weakly. It expires with this object, which tells them that their
// captured this is gone.
DesktopComposer::DesktopComposer() : m_alive(std::make_shared<bool>(true)) { g_desktopComposer = this; }

DesktopComposer::~DesktopComposer()
{
    // The bridge holds a pointer to this host, so it is unregistered before anything is torn down.
    if (m_installed)
        m_installed->setComposerHost(nullptr);
    // The controller was made with a reference to this object and must not outlive it. The test
    // comes first so that nothing is released when no composer is open.
    if (ComposerWndController::current())
        ComposerWndController::release();
    // The window goes while the captcha sheet still exists, because dropWindow detaches the sheet
    // from it. The captcha controller then goes before the sheet whose web view it was built on.
    dropWindow();
    m_captcha.reset();
    m_captchaSheet.reset();
    m_identity.reset();
    // A host constructed later may have taken the pointer over, and then it stays.
    if (g_desktopComposer == this)
        g_desktopComposer = nullptr;
}

DesktopComposer* DesktopComposer::instance() { return g_desktopComposer; }

// The bridge is not owned and must still exist when this object is destroyed, since the destructor
// calls it.
void DesktopComposer::install(DesktopWindowBridge& windows)
{
    windows.setComposerHost(this);
    m_installed = &windows;
}

ComposerWndController& DesktopComposer::open() { return openWith(ComposerWndController::instance(*this)); }

// Expects c to be the current controller already: the handlers set up by bind ask for current()
// and do not keep c.
ComposerWndController& DesktopComposer::openWith(ComposerWndController& c)
{
    // A new composer replaced the old one; a new window replaces its window.
    dropWindow();
    m_window.reset(new ui::QtComposerWindow());
    // Clears what an earlier forward left behind, which is why showComposerForwarded sets the flag
    // only after open().
    m_bitTorrentForward = false;
    bind();
    return c;
}

// Runs once for each new window, before the controller fills it. The window's widget is the
// context of the Qt connections, so they end with the window and need no disconnecting.
void DesktopComposer::bind()
{
    ui::QtComposerWindow& w = *m_window;
    plat::UserDefaults* d = composerDefaults();
    // The frame and the drawer's width as the user left them.
    ui::Rect frame;
    // A missing or unreadable frame leaves the window where it was created. windowClosed writes
    // both settings.
    if (d && ui::Window::frameFromText(d->stringForKey("kComposerWnd"), frame))
        w.window().setFrame(frame);
    // The cap is applied in 64 bits before the cast: a stored 300 stays 300, while 1200 or
    // 5000000000 becomes 800. Zero or less keeps the drawer's own width.
    if (d && d->integerForKey("kComposerDrawerWidth") > 0)
        w.drawer().setFixedWidth(static_cast<int>(std::min<std::int64_t>(d->integerForKey("kComposerDrawerWidth"), 800)));

    // textEdited fires for the user's typing but not for setText, so a push from fieldsChanged
    // does not come back as an edit.
    QObject::connect(w.nameField(), &QLineEdit::textEdited, w.widget(), [](const QString& t) {
        if (ComposerWndController* c = ComposerWndController::current())
            c->nameTyped(t.toStdString());
    });
    QObject::connect(w.emailAddressesField(), &QLineEdit::textEdited, w.widget(), [](const QString& t) {
        if (ComposerWndController* c = ComposerWndController::current())
            c->recipients = t.toStdString();
    });
    QObject::connect(w.subjectField(), &QLineEdit::textEdited, w.widget(), [](const QString& t) {
        if (ComposerWndController* c = ComposerWndController::current())
            c->subject = t.toStdString();
    });
    QPlainTextEdit* message = w.messageField();
    // Unlike textEdited, textChanged also fires for text set from code, so this handler has to
    // tolerate receiving the controller's own text.
    QObject::connect(message, &QPlainTextEdit::textChanged, w.widget(), [message] {
        if (ComposerWndController* c = ComposerWndController::current())
            c->message = message->toPlainText().toStdString();
    });
    QPlainTextEdit* description = w.descriptionField2();
    QObject::connect(description, &QPlainTextEdit::textChanged, w.widget(), [description] {
        if (ComposerWndController* c = ComposerWndController::current())
            c->description = description->toPlainText().toStdString();
    });
    // The result tells the table whether the drop was taken. The fields are pushed only after an
    // accepted drop, to show the new rows and total size.
    w.fileTable()->onDrop = [this](const std::vector<std::string>& paths) {
        ComposerWndController* c = ComposerWndController::current();
        if (!c || !FilesAndFolders(*c).acceptDrop(paths))
            return false;
        fieldsChanged();
        return true;
    };
    w.fileTable()->onRemove = [this](const std::set<std::size_t>& rows) {
        ComposerWndController* c = ComposerWndController::current();
        // Checked here as well as through the disabled list, so a locked file set stays whole
        // however the removal was asked for.
        if (!c || !c->filesEditable)
            return;
        FilesAndFolders(*c).removeRows(rows);
        fieldsChanged();
    };
    w.sendAndClear().onClick([](int segment) {
        ComposerWndController* c = ComposerWndController::current();
        if (!c)
            return;
        if (segment == 0)
            c->actionSend();
        else if (segment == 1)
            c->actionClear();
    });
    // activated reports the user's choice only, so setCurrentIndex in updateFromSendType does not
    // loop back. The index is used directly as the send type.
    QObject::connect(w.sendTypeButton(), QOverload<int>::of(&QComboBox::activated), w.widget(), [](int index) {
        if (ComposerWndController* c = ComposerWndController::current())
            c->setSendType(index);
    });
    QObject::connect(w.editEmailLink(), &QPushButton::clicked, w.widget(), [this] {
        ComposerWndController* c = ComposerWndController::current();
        // For an upload the link shows a channel instead of a sender, so there is no identity to
        // edit.
        if (c && c->sendType != ComposerWndController::Upload)
            showSenderIdentity();
    });
    QObject::connect(w.passwordButton(), &QPushButton::clicked, w.widget(), [this] { showPasswordSheet(); });
    QObject::connect(w.infoButton(), &QPushButton::clicked, w.widget(), [this] { showDescriptionSheet(); });
    QObject::connect(w.termsLink(), &QPushButton::clicked, w.widget(), [] {
        if (plat::Shell* shell = plat::services().shell)
            shell->openUrl(shellContext().webSiteAddress + "/link/terms");
    });
    w.drawer().onOpen = [](const std::string& path) {
        if (plat::Shell* shell = plat::services().shell)
            shell->openFile(path);
    };

    w.onPasswordOK = [this] {
        ComposerWndController* c = ComposerWndController::current();
        if (!c || !m_window)
            return;
        ui::QtComposerWindow& win = *m_window;
        // The panel hides only when the controller accepts the two entries; otherwise it stays up
        // with the text for another try.
        if (c->setPasswordFields(win.passwordField1()->text().toStdString(),
                                 win.passwordField2()->text().toStdString()))
            win.passwordPanel()->hide();
    };
    w.onPasswordCancel = [this] {
        if (m_window)
            m_window->passwordPanel()->hide();
    };
    w.onDescriptionOK = [this] {
        ComposerWndController* c = ComposerWndController::current();
        if (!c || !m_window)
            return;
        // The controller is written first, then fieldsChanged copies the values into the main
        // window's own name and description fields.
        c->name = m_window->nameField2()->text().toStdString();
        c->description = m_window->descriptionField()->toPlainText().toStdString();
        m_window->descriptionPanel()->hide();
        fieldsChanged();
    };
    w.onDescriptionCancel = [this] {
        if (m_window)
            m_window->descriptionPanel()->hide();
    };
    w.onClose = [this] { windowClosed(); };
}

// All the show calls keep this order: the window must exist before the controller fills itself,
// because fieldsChanged does nothing without one.
void DesktopComposer::showComposerWithFiles(const std::vector<std::string>& files)
{
    ComposerWndController& c = open();
    c.showWindowWithFiles(files);
    bringForward();
}

void DesktopComposer::showComposerWithFiles(const std::vector<std::string>& files, const std::string& recipients,
                                            const std::string& subject, const std::string& message)
{
    ComposerWndController& c = open();
    c.showWindowWithFiles(files, recipients, subject, message);
    bringForward();
}

void DesktopComposer::showComposerEmpty(int sendType)
{
    ComposerWndController& c = open();
    c.showWindowEmpty();
    c.setSendType(sendType);
    bringForward();
}

void DesktopComposer::showComposerForChannel(const std::string& channel, const std::string& token,
                                             const std::string& title, const std::string& description)
{
    ComposerWndController& c = open();
    c.showWindowForChannel(channel, token, title, description);
    bringForward();
}

void DesktopComposer::showComposerForwarded(const ZVTransferState& record)
{
    ComposerWndController& c = open();
    // Set between open(), which clears it, and the fill, so that field pushes from there on hide
    // the password button for such a forward.
    m_bitTorrentForward = record.m_bitTorrent;
    c.showWindowForwarded(record);
    bringForward();
}

// Harmless when there is no window. The sheet is detached first so that it is not left tied to a
// destroyed widget.
void DesktopComposer::dropWindow()
{
    // The captcha sheet lives for the run, not with the window it was on.
    if (m_captchaSheet)
        m_captchaSheet->detach();
    m_window.reset();
}

// Null means the user's present composition stays, and its window is then left untouched. The
// window is replaced only once a controller has been granted.
ComposerWndController* DesktopComposer::openForLink()
{
    ComposerWndController* c = ComposerWndController::instanceForLink(*this, [] {
        // With no way to ask, the answer is no, so a link cannot discard unsent work unasked.
        ui::AlertPresenter* alerts = shellContext().alerts;
        if (!alerts)
            return false;
        ui::AlertSpec a;
        a.messageText = "Replace the package you are composing?";
        a.informativeText = "A link asks for a new package. The files and text in the composer have not been sent.";
        a.buttons = {"Replace", "Keep"};
        // Only the first button, Replace, counts as consent.
        return alerts->runModal(a) == ui::AlertFirstButton;
    });
    return c ? &openWith(*c) : nullptr;
}

// Returns false when the present composer was kept. A link brings text but no files, hence the
// empty list.
bool DesktopComposer::composeFromLink(const std::string& recipients, const std::string& subject,
                                      const std::string& message)
{
    ComposerWndController* c = openForLink();
    if (!c)
        return false;
    c->showWindowWithFiles(std::vector<std::string>(), recipients, subject, message);
    bringForward();
    return true;
}

bool DesktopComposer::composeForChannelFromLink(const std::string& channel, const std::string& token,
                                                const std::string& title, const std::string& description)
{
    // The same refusal as in composeFromLink: false, with nothing changed.
    ComposerWndController* c = openForLink();
    if (!c)
        return false;
    c->showWindowForChannel(channel, token, title, description);
    bringForward();
    return true;
}

// Null without a composer window. The pointer is good only until dropWindow, so callers should ask
// again instead of storing it.
ui::Window* DesktopComposer::window() { return m_window ? &m_window->window() : nullptr; }

// onEnd receives the controller's result code and may be empty. While a sheet is open, a further
// call returns at once and its onEnd is not kept.
void DesktopComposer::beginCaptchaSheet(std::function<void(int)> onEnd)
{
    // One captcha sheet for the run; its page loads when it begins.
    if (!m_captchaSheet) {
        m_captchaSheet.reset(new ui::QtCaptchaSheet());
        m_captcha.reset(new CaptchaWndController(m_captchaSheet->web()));
        m_captchaSheet->onOK = [this] { m_captcha->actionOK(); };
        m_captchaSheet->onCancel = [this] { m_captcha->actionCancel(); };
    }
    if (m_captcha->sheetOpen())
        return;
    // The answer can come much later, so the token is tested before any member is touched.
    std::weak_ptr<bool> alive = m_alive;
    m_captcha->beginSheet([this, alive, onEnd](int code) {
        if (!alive.lock())
            return;
        // The sheet is taken down before the caller hears the result, so onEnd runs without it on
        // screen.
        m_captchaSheet->end();
        if (onEnd)
            onEnd(code);
    });
    m_captchaSheet->begin(m_window ? m_window->widget() : nullptr);
}

// A visible window is reused, keeping what has been typed. A hidden one is replaced, so its fields
// start from the stored name and address again.
void DesktopComposer::showSenderIdentity()
{
    if (m_identity && m_identity->isVisible()) {
        m_identity->show();
        return;
    }
    plat::UserDefaults* d = composerDefaults();
    m_identity.reset(new ui::QtSenderIdentityWindow(d ? d->stringForKey("kEmailName") : std::string(),
                                                    d ? d->stringForKey("kEmailAddress") : std::string()));
    m_identity->onOK = [this] {
        // Closes only if the name and address were accepted; a refusal leaves the window open for
        // correction.
        if (EditEmailWndController::actionOK(m_identity->fullName(), m_identity->email()))
            m_identity->close();
    };
    m_identity->show();
}

void DesktopComposer::bringForward()
{
    if (!m_window)
        return;
    QWidget* w = m_window->widget();
    w->show();
    w->raise();
    w->activateWindow();
    // The recipients take the keys once the window is up.
    QLineEdit* to = m_window->emailAddressesField();
    // The field is the timer's context, so the call is dropped if the window goes within the 200
    // ms. The field is hidden for types other than mail, and then takes no focus.
    QTimer::singleShot(200, to, [to] {
        if (to->isVisible())
            to->setFocus();
    });
}

// Needs a window; fieldsChanged checks for one before calling.
void DesktopComposer::updateFromSendType(const ComposerWndController& c)
{
    ui::QtComposerWindow& w = *m_window;
    // Keeps the index inside the four-entry label tables: type 2 gives "Get Code", while -1 or 7
    // falls back to 0 and "Send".
    const int type = c.sendType >= 0 && c.sendType <= 3 ? c.sendType : 0;
    const bool mail = type == ComposerWndController::SendEmail;
    const bool upload = type == ComposerWndController::Upload;
    w.sendAndClear().setLabel(0, kComposerSendLabels[type]);
    w.sendAndClear().setToolTip(0, kComposerSendTips[type]);
    // Recipients, subject and message belong to mail. The other types show the one description
    // field instead, with the subject label renamed for it.
    w.toLabel()->setVisible(mail);
    w.fromLabel()->setText(upload ? QStringLiteral("Channel:") : QStringLiteral("From:"));
    w.subjectLabel()->setText(mail ? QStringLiteral("Subject:") : QStringLiteral("Description:"));
    w.messageLabel()->setVisible(mail);
    w.emailAddressesField()->setVisible(mail);
    w.subjectField()->setVisible(mail);
    w.messageField()->setVisible(mail);
    w.descriptionField2()->setVisible(!mail);
    w.infoButton()->setText(upload ? QStringLiteral("Item title") : QStringLiteral("Package name"));
    // The pop-up offers the types 0 to 2; an upload hides it.
    for (QAction* a : w.toolbar()->actions())
        if (a->objectName() == QLatin1String("sendTypeButton"))
            a->setVisible(!upload);
    // Type 3 has no entry in the pop-up, so an upload leaves the selection alone.
    if (!upload && w.sendTypeButton()->currentIndex() != type)
        w.sendTypeButton()->setCurrentIndex(type);
}

// Pushes the whole controller state into the widgets; call it after changing the controller from
// code.
void DesktopComposer::fieldsChanged()
{
    ComposerWndController* c = ComposerWndController::current();
    // m_pushing stops a second push from starting when setting a widget leads back here.
    if (!c || !m_window || m_pushing)
        return;
    m_pushing = true;
    ui::QtComposerWindow& w = *m_window;
    ui::QtComposerWindow::setFieldText(w.nameField(), c->name);
    w.totalSizeField()->setText(QString::fromStdString(c->sizeField));
    // A sender or channel name with "&" shows it, not a shortcut.
    w.editEmailLink()->setText(ui::plainTitle(c->senderLine));
    ui::QtComposerWindow::setFieldText(w.emailAddressesField(), c->recipients);
    ui::QtComposerWindow::setFieldText(w.subjectField(), c->subject);
    ui::QtComposerWindow::setAreaText(w.messageField(), c->message);
    ui::QtComposerWindow::setAreaText(w.descriptionField2(), c->description);

    // The rows, rebuilt only when the paths changed.
    QListWidget* list = w.fileTable();
    // Order counts: a, b against b, a is a rebuild. Leaving equal rows alone keeps the user's
    // selection and saves the icon lookups.
    bool same = list->count() == static_cast<int>(c->files.size());
    for (int i = 0; same && i < list->count(); ++i)
        same = list->item(i)->data(Qt::UserRole).toString().toStdString() == c->files[static_cast<std::size_t>(i)];
    if (!same) {
        list->clear();
        QFileIconProvider icons;
        FilesAndFolders rows(*c);
        for (std::size_t i = 0; i < c->files.size(); ++i) {
            const QString path = QString::fromStdString(c->files[i]);
            const QFileInfo info(path);
            // Files get their icon by the last suffix in lower case, so "Photo.JPG" looks up "jpg"
            // and "a.tar.gz" looks up "gz".
            const QIcon icon = info.isDir() ? icons.icon(QFileIconProvider::Folder)
                                            : QIcon(ui::IconCache::sharedInstance().iconForExtension(
                                                  info.suffix().toLower().toStdString(), 16));
            QListWidgetItem* item = new QListWidgetItem(icon, QString::fromStdString(rows.rowName(i)), list);
            // The row's text comes from rowName, so the full path is stored beside it for the
            // comparison above.
            item->setData(Qt::UserRole, path);
        }
    }

    // A package forward keeps its files, name and password.
    const bool forward = c->forwardID != 0;
    // One flag locks the list, Browse, Clear and the name together, so a fixed file set cannot be
    // altered through any of them.
    list->setEnabled(c->filesEditable);
    w.browseButton().setEnabled(c->filesEditable);
    w.sendAndClear().setSegmentEnabled(1, c->filesEditable);
    w.nameField()->setEnabled(c->filesEditable);
    // The info button and the name label take each other's place, so exactly one of them is set
    // visible.
    w.infoButton()->setVisible(!forward);
    w.nameFieldLabel()->setVisible(forward);
    w.passwordButton()->setVisible(!m_bitTorrentForward);

    const QStyle* style = w.widget()->style();
    w.icon()->setPixmap(style->standardIcon(c->hasPassword ? QStyle::SP_MessageBoxWarning : QStyle::SP_DriveNetIcon)
                            .pixmap(48, 48));
    w.icon()->setToolTip(c->hasPassword ? QStringLiteral("This package is password protected") : QString());
    // Runs while m_pushing is still set, so its widget changes cannot start another push either.
    updateFromSendType(*c);
    m_pushing = false;
}

// Only opens the panel; the onPasswordOK handler from bind checks and stores the entries.
void DesktopComposer::showPasswordSheet()
{
    ComposerWndController* c = ComposerWndController::current();
    if (!c || !m_window)
        return;
    if (!c->allowPass) {
        // The account cannot protect packages with a password.
        beep();
        return;
    }
    // Cleared at each opening, so entries from a cancelled attempt do not reappear.
    m_window->passwordField1()->clear();
    m_window->passwordField2()->clear();
    m_window->passwordPanel()->show();
    m_window->passwordField1()->setFocus();
}

void DesktopComposer::showDescriptionSheet()
{
    ComposerWndController* c = ComposerWndController::current();
    if (!c || !m_window)
        return;
    // Refilled from the controller at each opening, which is how Cancel discards edits by merely
    // hiding the panel.
    ui::QtComposerWindow::setFieldText(m_window->nameField2(), c->name);
    ui::QtComposerWindow::setAreaText(m_window->descriptionField(), c->description);
    m_window->descriptionPanel()->show();
}

// Falls back to Qt's own beep when there is no shell.
void DesktopComposer::beep()
{
    if (plat::Shell* shell = plat::services().shell)
        shell->beep();
    else
        QApplication::beep();
}

// Asks the window to close instead of destroying it here, since destruction is left to the
// deferred step in windowClosed.
void DesktopComposer::closeAfterSend()
{
    if (m_window)
        m_window->window().close();
    if (MainWndController* main = MainWndController::instance())
        if (main->mainTabView())
            main->mainTabView()->selectTab(1);
}

void DesktopComposer::windowClosed()
{
    if (!m_window)
        return;
    if (plat::UserDefaults* d = composerDefaults()) {
        // The layout is read while the window still exists; bind restores it for the next one.
        d->setValue("kComposerWnd", plat::SettingValue::text(ui::Window::frameToText(m_window->window().frame())));
        d->setValue("kComposerDrawerWidth", plat::SettingValue::integer(m_window->drawer().width()));
    }
    // The composer goes after the call that closed its window has returned.
    std::weak_ptr<bool> alive = m_alive;
    // A zero timeout waits for the event loop. This timer has no context object to cancel it, so
    // the token guards against this host being gone by then.
    QTimer::singleShot(0, [this, alive] {
        if (!alive.lock())
            return;
        if (m_window && m_window->widget()->isVisible())
            return;   // a new composer opened meanwhile
        ComposerWndController::release();
        // The controller is released first, then its window.
        dropWindow();
    });
}

namespace {

// The thumbnail of a picture read from the device: decoded at the size it
// is drawn at (so a huge picture costs no more than a small one), drawn
// into the 100 x 75 image where the composer puts it, as PNG; a blank image
// when the device holds no picture.
std::string composerThumbnail(QIODevice* device)
{
    // A new QImage holds undefined pixels, so it is filled before use. Whatever the picture does
    // not cover stays transparent.
    QImage thumb(100, 75, QImage::Format_ARGB32_Premultiplied);
    thumb.fill(Qt::transparent);
    QImageReader reader(device);
    // Gives an invalid size when the format is not recognised or the device has no data, which
    // leads to the blank image.
    const QSize size = reader.size();
    if (size.width() > 0 && size.height() > 0) {
        const ui::Rect r = ComposerWndController::thumbnailRect(size.width(), size.height());
        // The casts drop fractions, so a side of 0.5 would become 0. In that case no scaled size
        // is set and drawImage does the shrinking.
        if (r.width >= 1 && r.height >= 1)
            reader.setScaledSize(QSize(static_cast<int>(r.width), static_cast<int>(r.height)));
        const QImage source = reader.read();
        if (!source.isNull()) {
            QPainter p(&thumb);
            // Source mode copies the picture's pixels with their alpha instead of blending them
            // over the background.
            p.setCompositionMode(QPainter::CompositionMode_Source);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            // Drawing into the fractional rectangle makes up for the truncated decode size: a
            // width of 99.6 is decoded at 99 and stretched to 99.6.
            p.drawImage(QRectF(r.x, r.y, r.width, r.height), source);
        }
    }
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    thumb.save(&out, "PNG");
    // The length is passed explicitly because PNG data contains zero bytes.
    return std::string(png.constData(), static_cast<std::size_t>(png.size()));
}

} // namespace

// Takes an encoded picture, not raw pixels; empty bytes give the blank image.
std::string DesktopComposer::thumbnailPng(const std::string& bytes)
{
    // The buffer works on data without owning it, and both last until the thumbnail is made.
    QByteArray data(bytes.data(), static_cast<int>(bytes.size()));
    QBuffer in(&data);
    in.open(QIODevice::ReadOnly);
    return composerThumbnail(&in);
}

// A movie goes through an extracted still frame, a picture is read straight from its file. If the
// frame stays empty, the result is the blank thumbnail.
std::string DesktopComposer::renderThumbnail(const std::string& path, bool movie)
{
    if (movie) {
        std::string frame;
        plat::PosterFrame::extract(path, frame);
        return thumbnailPng(frame);
    }
    QFile f(QString::fromStdString(path));
    f.open(QIODevice::ReadOnly);
    // A file that cannot be read yields no picture size and so also ends as the blank thumbnail.
    return composerThumbnail(&f);
}
