/*
 * Opens a folder dialog without blocking and reports the result through a callback, with code 1
 * and the path, or 0 and an empty string.
 */
#include "QtFolderDialog.h"

#include <QFileDialog>

#include "QtWindow.h"

namespace ui {

void QtFolderDialog::beginSheet(Window* parent, std::function<void(int, const std::string&)> onEnd)
{
    QtWindow* w = dynamic_cast<QtWindow*>(parent);
    QFileDialog* d = new QFileDialog(w ? w->widget() : nullptr);
    d->setFileMode(QFileDialog::Directory);
    d->setOption(QFileDialog::ShowDirsOnly, true);
    d->setAcceptMode(QFileDialog::AcceptOpen);
    // Blocks just the parent window if there is one, otherwise the whole application.
    d->setWindowModality(w && w->widget() ? Qt::WindowModal : Qt::ApplicationModal);
    // open() returns at once, so the dialog has to delete itself on closing.
    d->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(d, &QFileDialog::finished, d, [d, onEnd](int result) {
        const QStringList chosen = d->selectedFiles();
        const bool ok = result == QDialog::Accepted && !chosen.isEmpty();
        if (onEnd)
            onEnd(ok ? 1 : 0, ok ? chosen.first().toStdString() : std::string());
    });
    d->open();
}

} // namespace ui
