// The desktop's standard keys in every window: Ctrl+W and Esc close a
// window that is not the main one, Ctrl+Q and Ctrl+, reach the quit and
// the preferences from any window, and a dialog keeps its own Esc.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QTest>
#include <QWindow>

#include "QtAppShortcuts.h"
#include "QtTestHelpers.h"

namespace ZV_UNIT_ID {

TEST(QtAppShortcutsTest, TheStandardKeysWorkInEveryWindow)
{
    int quits = 0, preferences = 0;
    QMainWindow main;
    ui::QtAppShortcuts::Actions actions;
    actions.quit = [&quits] { ++quits; };
    actions.preferences = [&preferences] { ++preferences; };
    actions.mainWindow = [&main]() -> QWidget* { return &main; };
    ui::QtAppShortcuts shortcuts(actions);

    // A window of the client's own (the composer), its focus in a field.
    auto shown = [](QWidget& w) {
        w.show();
        w.activateWindow();
        return zvtest::spinUntil([&w] { return w.windowHandle() && w.windowHandle()->isExposed(); });
    };
    struct Case {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool closes;
        int quits, preferences;
    };
    const Case cases[] = {
        {"Ctrl+W", Qt::Key_W, Qt::ControlModifier, true, 0, 0},
        {"Esc", Qt::Key_Escape, Qt::NoModifier, true, 0, 0},
        {"Ctrl+Q", Qt::Key_Q, Qt::ControlModifier, false, 1, 0},
        {"Ctrl+,", Qt::Key_Comma, Qt::ControlModifier, false, 0, 1},
        {"a plain key", Qt::Key_A, Qt::NoModifier, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        quits = preferences = 0;
        QMainWindow composer;
        QLineEdit* field = new QLineEdit(&composer);
        composer.setCentralWidget(field);
        ASSERT_TRUE(shown(composer));
        field->setFocus();
        QTest::keyClick(field, c.key, c.modifiers);
        QApplication::processEvents();
        EXPECT_EQ(!c.closes, composer.isVisible());
        EXPECT_EQ(c.quits, quits);
        EXPECT_EQ(c.preferences, preferences);
    }

    // The main window stays on Esc; Ctrl+W closes it like any other.
    ASSERT_TRUE(shown(main));
    QTest::keyClick(&main, Qt::Key_Escape);
    EXPECT_TRUE(main.isVisible());
    QTest::keyClick(&main, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(main.isVisible());

    // A dialog answers its own Esc (rejected, not merely closed); Ctrl+Q
    // still quits from it.
    QDialog dialog;
    bool rejected = false;
    QObject::connect(&dialog, &QDialog::rejected, [&rejected] { rejected = true; });
    ASSERT_TRUE(shown(dialog));
    quits = 0;
    QTest::keyClick(&dialog, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(1, quits);
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_TRUE(rejected);
}

} // namespace ZV_UNIT_ID
