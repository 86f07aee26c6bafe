#pragma once

#include <QListWidget>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "QtSegmentedControl.h"
#include "QtWindow.h"

class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolBar;

namespace ui {

class QtComposerDrawer;

// The composer's file list: rows of names with the file's icon, dropped
// files and folders handed on, the delete keys, and the hint drawn while
// it is empty.
class QtComposerFileList : public QListWidget {
public:
    explicit QtComposerFileList(QWidget* parent = nullptr);
    // A drop of local files; true when taken.
    std::function<bool(const std::vector<std::string>&)> onDrop;
    // The delete or forward-delete key with rows selected.
    std::function<void(const std::set<std::size_t>&)> onRemove;

protected:
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
};

// The package composer's window definition on Qt: a toolbar with the
// Send/Clear control and the "Share via" pop-up, the package icon, name and
// size, the sender line, recipients, subject and message (or the
// description for the send types that share by link, code or channel),
// the file list, the password button and the drawer at the window's side;
// and its two sheets, the password and the description. The window shows
// what its owner puts in it and reports the user's input through the
// handlers; it knows nothing of packages. Main thread only.
class QtComposerWindow {
public:
    QtComposerWindow();
    ~QtComposerWindow();
    QtComposerWindow(const QtComposerWindow&) = delete;
    QtComposerWindow& operator=(const QtComposerWindow&) = delete;

    QWidget* widget() const { return m_widget; }
    Window& window() { return *m_window; }

    // Controls the owner fills and reads.
    QtSegmentedControl& sendAndClear() { return *m_sendAndClear; }
    QtSegmentedControl& browseButton() { return *m_browse; }
    QComboBox* sendTypeButton() const { return m_sendType; }
    QToolBar* toolbar() const { return m_toolbar; }
    QPushButton* infoButton() const { return m_infoButton; }
    QLabel* nameFieldLabel() const { return m_nameFieldLabel; }
    QLineEdit* nameField() const { return m_name; }
    QLabel* totalSizeField() const { return m_size; }
    QLabel* icon() const { return m_icon; }
    QLabel* fromLabel() const { return m_fromLabel; }
    QPushButton* editEmailLink() const { return m_editEmail; }
    QLabel* toLabel() const { return m_toLabel; }
    QLineEdit* emailAddressesField() const { return m_recipients; }
    QLabel* subjectLabel() const { return m_subjectLabel; }
    QLineEdit* subjectField() const { return m_subject; }
    QLabel* messageLabel() const { return m_messageLabel; }
    QPlainTextEdit* messageField() const { return m_message; }
    QPlainTextEdit* descriptionField2() const { return m_description2; }
    QLabel* filesLabel() const { return m_filesLabel; }
    QtComposerFileList* fileTable() const { return m_files; }
    QPushButton* passwordButton() const { return m_passwordButton; }
    QPushButton* termsLink() const { return m_terms; }
    QtComposerDrawer& drawer() { return *m_drawer; }

    // The password sheet: two masked fields; OK and Cancel report here.
    QDialog* passwordPanel() const { return m_passwordPanel; }
    QLineEdit* passwordField1() const { return m_password1; }
    QLineEdit* passwordField2() const { return m_password2; }
    std::function<void()> onPasswordOK, onPasswordCancel;
    // The description sheet: a name and a description.
    QDialog* descriptionPanel() const { return m_descriptionPanel; }
    QLineEdit* nameField2() const { return m_name2; }
    QPlainTextEdit* descriptionField() const { return m_description; }
    std::function<void()> onDescriptionOK, onDescriptionCancel;
    // The user closed the window (not called for close()).
    std::function<void()> onClose;

    // Shows a text in a field without reporting it as the user's edit, and
    // without moving the cursor when the text is already there.
    static void setFieldText(QLineEdit* field, const std::string& text);
    static void setAreaText(QPlainTextEdit* area, const std::string& text);

private:
    friend class QtComposerWindowWidget;
    void userClosed();

    QPointer<QWidget> m_widget;
    std::unique_ptr<QtWindow> m_window;
    QToolBar* m_toolbar;
    std::unique_ptr<QtSegmentedControl> m_sendAndClear, m_browse;
    QComboBox* m_sendType;
    QPushButton* m_infoButton;
    QLabel* m_nameFieldLabel;
    QLineEdit* m_name;
    QLabel* m_size;
    QLabel* m_icon;
    QLabel* m_fromLabel;
    QPushButton* m_editEmail;
    QLabel* m_toLabel;
    QLineEdit* m_recipients;
    QLabel* m_subjectLabel;
    QLineEdit* m_subject;
    QLabel* m_messageLabel;
    QPlainTextEdit* m_message;
    QPlainTextEdit* m_description2;
    QLabel* m_filesLabel;
    QtComposerFileList* m_files;
    QPushButton* m_passwordButton;
    QPushButton* m_terms;
    QtComposerDrawer* m_drawer;
    QPointer<QDialog> m_passwordPanel;
    QLineEdit* m_password1;
    QLineEdit* m_password2;
    QPointer<QDialog> m_descriptionPanel;
    QLineEdit* m_name2;
    QPlainTextEdit* m_description;
};

} // namespace ui
