/*
 * Gives a controller the TransfersPaneView calls and, beside them, direct access to some of the
 * widgets. The widgets belong to Qt's parent tree and are held as plain pointers, except for the
 * sheet. What the user does arrives at a single handler through act().
 */
#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>

#include "PreferencesWindow.h"
#include "QtPreferencePane.h"

class QCheckBox;
class QComboBox;
class QDialog;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace ui {

// The Transfers pane on Qt: the upload limit and the advanced sheet (peer
// port, proxy and its credentials; the password field never shows what is
// typed).
class QtTransfersPane : public QtPaneOf<TransfersPaneView> {
public:
    QtTransfersPane();
    ~QtTransfersPane() override;

    // The number in the field, whether or not the limit is switched on; uploadLimited() tells
    // that.
    long long uploadBandwidth() const override;
    bool uploadLimited() const override;
    void setPassword(const std::string& text) override;
    std::string password() const override;
    void selectProxyItem(int index) override;
    int selectedProxyTag() const override;
    void beginAdvancedSheet() override;
    void endAdvancedSheet() override;
    bool advancedSheetOpen() const override;
    void onAction(std::function<void(Action)> handler) override { m_action = std::move(handler); }

    QDialog* advancedSheet() const { return m_sheet; }
    QLineEdit* passwordField() const { return m_password; }
    QPushButton* advancedButton() const { return m_advanced; }
    QPushButton* sheetCancelButton() const { return m_cancel; }
    QSpinBox* portField() const { return m_port; }

private:
    // Does nothing while no handler is set.
    void act(Action a)
    {
        if (m_action)
            m_action(a);
    }

    QCheckBox* m_limit;
    QSpinBox* m_bandwidth;
    QPushButton* m_advanced;
    // Turns null if Qt deletes the sheet first, which the destructor and advancedSheetOpen() test
    // for.
    QPointer<QDialog> m_sheet;
    QSpinBox* m_port;
    QComboBox* m_proxy;
    QLineEdit* m_password;
    QPushButton* m_cancel;
    std::function<void(Action)> m_action;
};

} // namespace ui
