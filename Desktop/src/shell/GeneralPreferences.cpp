/*
 * Connects the General pane's controls to the settings store, the autostart entry and the
 * subscription facade. The constructor routes the view's actions to the handlers; awakeFromNib
 * then fills the pop-ups and selects what is stored. Each handler reads its control and writes the
 * matching setting. Start at login is kept outside the store, in the autostart entry, so it is
 * read and written separately. The store, shell, facade and host may each be null, and the steps
 * that need them are then skipped.
 */
#include "GeneralPreferences.h"

#include <unistd.h>

#include <fstream>

#include "Autostart.h"
#include "CountryTable.h"
#include "PreferencesHost.h"
#include "PreferencesWndController.h"
#include "Services.h"
#include "Shell.h"
#include "ShellContext.h"
#include "UserDefaults.h"
#include "Utilities.h"
#include "ZVCiCalls.h"

using plat::SettingValue;

namespace {

// Takes row 0 of both pop-ups, so real entries start at row 1 and the handlers ignore anything
// lower.
const char* const kGeneralPrefsSelect = "-- Select --";

// The program that runs now: the one the autostart entry starts.
std::string generalPrefsProgram()
{
    char buf[4096];
    // readlink adds no terminator, so the string is built from the returned length. A path beyond
    // 4095 bytes would be cut.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return "zelvo";
    return std::string(buf, static_cast<std::size_t>(n));
}

plat::Autostart generalPrefsAutostart() { return plat::Autostart("zelvo", "Zelvo", generalPrefsProgram()); }

} // namespace

GeneralPreferences::GeneralPreferences(std::unique_ptr<ui::GeneralPaneView> view, PreferencesHost* host,
                                       std::function<void()> reverted)
    : m_view(std::move(view)), m_host(host), m_reverted(std::move(reverted))
{
    // Captures this, so the pane must stay at the same address for as long as its view can raise
    // actions.
    m_view->onAction([this](ui::GeneralPaneView::Action a) {
        switch (a) {
        case ui::GeneralPaneView::AutoStart: actionAutoStart(); break;
        case ui::GeneralPaneView::Country: actionCountry(); break;
        case ui::GeneralPaneView::Year: actionYear(); break;
        case ui::GeneralPaneView::Sex: actionSex(); break;
        case ui::GeneralPaneView::Upgrade: actionUpgrade(); break;
        case ui::GeneralPaneView::MyAccount: actionMyAccount(); break;
        case ui::GeneralPaneView::Revert: revertToDefaults(); break;
        case ui::GeneralPaneView::Register: actionRegister(); break;
        case ui::GeneralPaneView::EditProfile: actionEditProfile(); break;
        }
    });
}

bool GeneralPreferences::startsOnStart()
{
    // Only an entry that starts this program, shown, is ours: one left by a
    // copy installed elsewhere does not count.
    const plat::Autostart a = generalPrefsAutostart();
    std::ifstream in(a.entryPath().c_str());
    const std::string wanted = "Exec=" + plat::Autostart::quoteExecArgument(generalPrefsProgram());
    // The whole line has to match: an Exec line with a further argument does not count, and a file
    // that cannot be opened gives no lines and so false.
    for (std::string line; std::getline(in, line);)
        if (line == wanted)
            return true;
    return false;
}

void GeneralPreferences::setStartOnStart(bool on)
{
    plat::Autostart a = generalPrefsAutostart();
    if (on)
        a.enable(false);
    else
        a.disable();
    if (plat::UserDefaults* d = plat::services().defaults)
        d->synchronize();
}

void GeneralPreferences::awakeFromNib()
{
    PreferencesWndController::bindControls(*m_view);
    m_view->setAutoLaunch(startsOnStart());
    initSub();

    plat::UserDefaults* d = plat::services().defaults;
    std::vector<std::string> countries{kGeneralPrefsSelect};
    for (std::size_t i = 0; i < CountryTable::count(); ++i)
        countries.push_back(CountryTable::entry(i).name);
    m_view->setCountryItems(countries);
    const SettingValue country = d ? d->value("kCountry") : SettingValue();
    if (!country.isNone()) {
        const int i = CountryTable::indexOfCode(country.toText().c_str());
        // Shifted by one for the placeholder: table index 0 is row 1. A stored code the table does
        // not know selects -1.
        m_view->selectCountry(i < 0 ? -1 : i + 1);
    }

    std::vector<std::string> years{kGeneralPrefsSelect};
    // Newest first, so row = 2007 - year + 1: 1990 lands on row 18 and 1901 on row 107.
    for (int y = FirstYear; y >= LastYear; --y)
        years.push_back(std::to_string(y));
    m_view->setYearItems(years);
    const std::string age = d ? d->stringForKey("kAge") : std::string();
    // Compares text and starts past the placeholder; a missing or unlisted year selects nothing
    // here.
    for (std::size_t i = 1; i < years.size(); ++i)
        if (years[i] == age)
            m_view->selectYear(static_cast<int>(i));

    const SettingValue sex = d ? d->value("kSex") : SettingValue();
    // A stored value other than "M" selects row 1; with none stored the row is left as it is.
    if (!sex.isNone())
        m_view->setSexRow(sex.toText() == "M" ? 0 : 1);
}

void GeneralPreferences::initSub()
{
    m_view->setLogoImage(Utilities::getLogoImage());
    if (ZVCiCalls* ci = shellContext().ci) {
        const std::string name = ci->getSubscriptionParam("productName");
        // An empty answer keeps the title the view already has; the description below is treated
        // the same way.
        if (!name.empty())
            m_view->setMyAccountTitle(name);
        const std::string desc = ci->getSubscriptionParam("productDescription");
        if (!desc.empty())
            m_view->setSubDesc(desc);
    }
    // Shown only when there is a host and it reports a guest.
    m_view->setSubNameHidden(!(m_host && m_host->isGuest()));
}

void GeneralPreferences::actionAutoStart() { setStartOnStart(m_view->autoLaunch()); }

void GeneralPreferences::actionCountry()
{
    const int i = m_view->selectedCountry();
    plat::UserDefaults* d = plat::services().defaults;
    // Valid rows run from 1 to count() inclusive, as row 1 is entry 0. Going back to the
    // placeholder keeps the stored country instead of clearing it.
    if (i < 1 || static_cast<std::size_t>(i) > CountryTable::count() || !d)
        return;
    d->setValue("kCountry", SettingValue::text(CountryTable::entry(static_cast<std::size_t>(i - 1)).code));
}

void GeneralPreferences::actionYear()
{
    const int i = m_view->selectedYear();
    plat::UserDefaults* d = plat::services().defaults;
    if (i < 1 || !d)
        return;
    // Stores the row's title, the same text awakeFromNib compares with its list.
    d->setValue("kAge", SettingValue::text(m_view->yearTitle(i)));
}

void GeneralPreferences::actionSex()
{
    if (plat::UserDefaults* d = plat::services().defaults)
        d->setValue("kSex", SettingValue::text(m_view->sexRow() == 0 ? "M" : "F"));
}

void GeneralPreferences::actionUpgrade()
{
    if (plat::Shell* shell = plat::services().shell)
        shell->openUrl(shellSiteLink("http", "/link/premium"));
}

void GeneralPreferences::actionMyAccount()
{
    if (plat::Shell* shell = plat::services().shell)
        shell->openUrl(shellSiteLink("http", "/link/myaccount"));
}

void GeneralPreferences::revertToDefaults()
{
    plat::UserDefaults* d = plat::services().defaults;
    if (d) {
        // The account and the sender identity survive the revert.
        d->revertToInitialValues({"kZelvoName", "kEmailAddress", "kEmailName"});
        PreferencesWndController::refreshBoundControls(*m_view);
    }
    // The autostart entry is not part of the store, so the revert above does not reach it; it is
    // switched on here even without a store.
    setStartOnStart(true);
    m_view->setAutoLaunch(true);
    // Runs last, so that the other panes refresh from values already reverted.
    if (m_reverted)
        m_reverted();
}
