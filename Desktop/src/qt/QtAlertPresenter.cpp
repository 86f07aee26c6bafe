#include "QtAlertPresenter.h"

#include <algorithm>

#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>

#include "Graphics.h"
#include "QtLoginWindow.h"
#include "QtPainter.h"
#include "QtWindow.h"

namespace ui {

QMessageBox* QtAlertPresenter::createBox(const AlertSpec& alert, QWidget* parent) const
{
    QMessageBox* box = new QMessageBox(parent);
    // Alert texts carry names and addresses from outside: never markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(alert.messageText));
    box->setInformativeText(QString::fromStdString(alert.informativeText));
    // The box reads its informative text as markup when it looks like some
    // ("<b>" in a package name): every text label of the box is plain.
    for (QLabel* label : box->findChildren<QLabel*>())
        if (label->pixmap().isNull())
            label->setTextFormat(Qt::PlainText);
    box->setIcon(alert.style == AlertSpec::Informational ? QMessageBox::Information : QMessageBox::Warning);
    if (!alert.icon.empty() && m_images) {
        if (auto img = m_images->load(alert.icon, false))
            if (const QtImage* qi = dynamic_cast<const QtImage*>(img.get()))
                box->setIconPixmap(QPixmap::fromImage(qi->image()).scaled(64, 64, Qt::KeepAspectRatio,
                                                                           Qt::SmoothTransformation));
    }
    std::vector<std::string> buttons = alert.buttons;
    if (buttons.empty())
        buttons.push_back("OK");
    QPushButton* escape = nullptr;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        QString title = QString::fromStdString(buttons[i]);
        title.replace(QLatin1Char('&'), QLatin1String("&&"));   // a title, not a mnemonic
        QPushButton* b = box->addButton(title, QMessageBox::ActionRole);
        b->setProperty("zvButton", static_cast<int>(AlertFirstButton + i));
        if (i == 0)
            box->setDefaultButton(b);
        if (buttons[i] == "Cancel" || buttons.size() == 1)
            escape = b;
    }
    if (escape)
        box->setEscapeButton(escape);
    if (!alert.helpAnchor.empty())
        box->setProperty("zvHelpAnchor", QString::fromStdString(alert.helpAnchor));
    fitToText(box, alert, parent);
    return box;
}

void QtAlertPresenter::fitToText(QMessageBox* box, const AlertSpec& alert, QWidget* parent)
{
    // The box's own sizing wraps a long text at the width of its title,
    // some forty characters a line or fewer: a long text gets lines of
    // about 60 characters, never wider than three quarters of the screen
    // the box opens on, and the box never outgrows that screen.
    QScreen* screen = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    const QRect available = screen->availableGeometry();
    // A short text keeps its one line: its own width, not a count of
    // average characters (which wrapped "Could not send email." in two).
    const QFontMetrics fm = box->fontMetrics();
    const int natural = std::max(fm.horizontalAdvance(QString::fromStdString(alert.messageText)),
                                 fm.horizontalAdvance(QString::fromStdString(alert.informativeText))) +
                        fm.averageCharWidth();
    const int chars = static_cast<int>(std::min<std::size_t>(std::max(alert.messageText.size(),
                                                                      alert.informativeText.size()), 60));
    int textWidth = std::min(fm.averageCharWidth() * chars, available.width() * 3 / 4);
    QGridLayout* grid = qobject_cast<QGridLayout*>(box->layout());
    if (grid && natural < fm.averageCharWidth() * 60) {
        // The spacer spans the icon's column too.
        int icon = 0;
        for (QLabel* label : box->findChildren<QLabel*>())
            if (!label->pixmap().isNull())
                icon = std::max(icon, label->sizeHint().width());
        textWidth = std::min(natural + icon + 2 * std::max(0, grid->horizontalSpacing()) + 2 * fm.averageCharWidth(),
                             available.width() * 3 / 4);
    }
    if (grid)
        grid->addItem(new QSpacerItem(textWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0,
                      1, grid->columnCount());
    box->setMaximumSize(available.size());
}

int QtAlertPresenter::buttonCode(QMessageBox* box)
{
    QAbstractButton* b = box->clickedButton();
    if (!b)
        return AlertFirstButton;
    const QVariant v = b->property("zvButton");
    return v.isValid() ? v.toInt() : AlertFirstButton;
}

void QtAlertPresenter::endSheets(QWidget* window)
{
    if (window == nullptr)
        return;
    for (QMessageBox* box : window->findChildren<QMessageBox*>(QString(), Qt::FindDirectChildrenOnly))
        if (box->isVisible() && box->windowModality() == Qt::WindowModal) {
            if (QAbstractButton* escape = box->escapeButton())
                escape->click();
            else
                box->reject();
        }
}

int QtAlertPresenter::runModal(const AlertSpec& alert)
{
    QMessageBox* box = createBox(alert, nullptr);
    box->exec();
    const int code = buttonCode(box);
    delete box;
    return code;
}

QWidget* QtAlertPresenter::widgetOf(Window* window)
{
    if (QtWindow* w = dynamic_cast<QtWindow*>(window))
        return w->widget();
    // The sign-in window is its own kind: its sheets belong to it too, not
    // to the whole application (where the window's close would wait on them).
    if (QtLoginWindow* w = dynamic_cast<QtLoginWindow*>(window))
        return w->widget();
    return nullptr;
}

void QtAlertPresenter::beginSheet(const AlertSpec& alert, Window* parent, std::function<void(int)> onEnd)
{
    QWidget* window = widgetOf(parent);
    QMessageBox* box = createBox(alert, window);
    box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [box, onEnd](int) {
        if (onEnd)
            onEnd(buttonCode(box));
    });
    box->open();
}

} // namespace ui
