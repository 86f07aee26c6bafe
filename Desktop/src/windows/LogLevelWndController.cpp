/*
 * Copies five log switches and a log size from the user defaults into a form, and on OK writes
 * them back and passes them on in one call. One table pairs check boxes with settings, and its
 * order is also the argument order of that call. The settings are read only when the form is
 * built.
 */
#include "LogLevelWndController.h"

#include "Services.h"
#include "UserDefaults.h"
#include "libZelvoController.h"

namespace {

LogLevelWndController::Apply& logLevelApply()
{
    // Built on first use, so setApply() does not depend on the order in which static objects are
    // initialized.
    static LogLevelWndController::Apply apply;
    return apply;
}

// The check boxes and their settings, in the bridge call's order.
const struct {
    const char* outlet;
    const char* key;
} kLogLevelSwitches[] = {
    {"_buttonFlush", "kLogFlush"}, {"_buttonDebug", "kLogDebug"}, {"_buttonError", "kLogError"},
    {"_buttonInfo", "kLogInfo"},   {"_buttonWarn", "kLogWarn"},
};

} // namespace

void LogLevelWndController::setApply(Apply apply) { logLevelApply() = std::move(apply); }

void LogLevelWndController::showWindow()
{
    // Calling this with the window open only raises it, so edits not yet confirmed stay in the
    // controls.
    if (!m_form) {
        m_form = ui::loadForm("LogLevels");
        if (!m_form)
            return;
        m_form->onAction("_okButton", [this] { actionOK(); });
        m_form->onAction("_cancelButton", [this] { actionCancel(); });
        m_form->onClose([this] { SharedWindowController<LogLevelWndController>::releaseLater(this); });
        if (plat::UserDefaults* d = plat::services().defaults) {
            for (const auto& s : kLogLevelSwitches)
                m_form->setChecked(s.outlet, d->integerForKey(s.key) != 0);
            m_form->setNumber("_fieldSize", d->integerForKey("kLogSize"));
        }
    }
    m_form->showKey();
}

void LogLevelWndController::actionOK()
{
    if (!m_form)
        return;
    // One value for each table row: flush, debug, error, info, warn. A row added or moved there
    // needs the matching change here and in both calls below.
    long long v[5];
    for (size_t i = 0; i < 5; ++i)
        v[i] = m_form->isChecked(kLogLevelSwitches[i].outlet) ? 1 : 0;
    long long size = m_form->number("_fieldSize");
    // Limited before it is stored or applied, so -5 becomes 0 in both places.
    if (size < 0)
        size = 0;
    if (plat::UserDefaults* d = plat::services().defaults) {
        for (size_t i = 0; i < 5; ++i)
            d->setValue(kLogLevelSwitches[i].key, plat::SettingValue::integer(v[i]));
        d->setValue("kLogSize", plat::SettingValue::integer(size));
    }
    if (logLevelApply())
        logLevelApply()(v[0], v[1], v[2], v[3], v[4], size);
    else
        libZelvoController::setLogLevels(v[0], v[1], v[2], v[3], v[4], size);
    m_form->window().close();
}

void LogLevelWndController::actionCancel()
{
    if (m_form)
        m_form->window().close();
}
