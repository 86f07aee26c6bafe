/*
 * Runs the about window around one form and one repeating timer. The first showWindow() loads the
 * form and wires it in awakeFromNib(); later calls refresh the version line and start the timer
 * again. Each timer step moves the scroll position by the current rate, which the Shift key
 * reverses, and acts when the position passes either end. Closing stops the timer but keeps the
 * form and the position.
 */
#include "AboutWndController.h"

#include "DesktopSheets.h"
#include "HtmlInfoWndController.h"
#include "Services.h"
#include "ShellContext.h"
#include "ZVCiCalls.h"

namespace {
AboutWndController* g_about = nullptr;
// The build's date, as the bundle would carry it.
const char* const kAboutBuildDate = __DATE__;
} // namespace

AboutWndController::~AboutWndController()
{
    // The timer's callback holds this, so it has to be cancelled before the object goes.
    stopTimer();
    // A controller built apart from shared() must not clear the shared pointer.
    if (g_about == this)
        g_about = nullptr;
}

AboutWndController& AboutWndController::shared()
{
    if (g_about == nullptr)
        g_about = new AboutWndController();
    return *g_about;
}

void AboutWndController::release()
{
    delete g_about;
    g_about = nullptr;
}

void AboutWndController::initSub()
{
    ZVCiCalls* ci = DesktopSheets::facade();
    const std::string product = ci ? ci->getSubscriptionParam("productName") : std::string();
    // Without a product name the field keeps the text it has.
    if (!product.empty() && m_form)
        m_form->setText("_versionField", product + " Version " + shellContext().bundleVersion);
}

void AboutWndController::showWindow()
{
    // A form that fails to load leaves m_form empty, so the next call tries again. On success
    // awakeFromNib() does all the steps below itself, hence the early return.
    if (!m_form) {
        m_form = ui::loadForm("AboutWnd");
        if (!m_form)
            return;
        awakeFromNib();
        return;
    }
    initSub();
    startTimer();
    m_form->center();
    m_form->showKey();
}

void AboutWndController::awakeFromNib()
{
    ui::Form& f = *m_form;
    initSub();
    const ShellContext& c = shellContext();
    f.setText("_buildVersionDateField", "Build (" + c.bundleVersion + " " + kAboutBuildDate + ")");
    std::string about, credits;
    HtmlInfoWndController::readResource("about", "html", about);
    f.setHtml("_aboutView", about, std::string());
    f.setWhiteRounded();
    HtmlInfoWndController::readResource("credits", "html", credits);
    // Room after the credits, so that they scroll out before they start over.
    for (int i = 0; i < 16; ++i)
        credits += "<br>";
    f.setHtml("_scrollingTextView", credits, std::string());
    f.onAction("mCreditsButton", [this] { actionCredits(); });
    f.onFlagsChanged([this](bool shift) { flagsChanged(shift); });
    f.onClose([this] { windowWillClose(); });
    m_scrollLocation = 0;
    m_scrollRate = 1.0f;
    m_maxScroll = static_cast<int>(f.contentHeight("_scrollingTextView") - f.visibleHeight("_scrollingTextView"));
    startTimer();
    f.center();
    f.showKey();
}

void AboutWndController::startTimer()
{
    plat::RunLoop* loop = plat::services().runLoop;
    // A second timer would double the speed, and the first one's id would be lost and could no
    // longer be cancelled.
    if (m_timer != 0 || loop == nullptr)
        return;
    // At a rate of 1 this moves the credits about 20 units a second.
    m_timer = loop->every(0.05, [this] { scrollTimer(); });
}

void AboutWndController::stopTimer()
{
    if (m_timer == 0)
        return;
    if (plat::RunLoop* loop = plat::services().runLoop)
        loop->cancel(m_timer);
    // Zero means no timer: startTimer() and scrolling() rely on it.
    m_timer = 0;
}

void AboutWndController::scrollTimer()
{
    if (!m_form)
        return;
    // Measured again at each step: the window's size is the toolkit's to
    // settle once it shows, and may change.
    m_maxScroll = static_cast<int>(m_form->contentHeight("_scrollingTextView") -
                                   m_form->visibleHeight("_scrollingTextView"));
    m_scrollLocation += m_scrollRate;
    if (m_scrollLocation > m_maxScroll) {
        m_form->setChecked("mCreditsButton", false);
        actionCredits();
    }
    // Running backwards from the top wraps to the end: with a maximum of 300, position 0 and rate
    // -1 give -1, which becomes 300.
    if (m_scrollLocation < 0)
        m_scrollLocation = static_cast<float>(m_maxScroll);
    m_form->scrollTo("_scrollingTextView", m_scrollLocation);
}

void AboutWndController::actionCredits()
{
    if (!m_form)
        return;
    // The about tab (identifier "1") lies at index 0, the credits at 1.
    if (m_form->selectedItem("_tabView") != 0) {
        // Going back to the about page rewinds the credits, so they begin at the top.
        m_form->selectItem("_tabView", 0);
        m_scrollLocation = 0;
    } else {
        m_form->selectItem("_tabView", 1);
    }
}

// Takes effect at the next timer step, which reads the rate afresh.
void AboutWndController::flagsChanged(bool shift) { m_scrollRate = shift ? -1.0f : 1.0f; }

void AboutWndController::windowWillClose()
{
    // Hidden, the credits stand still; they go on when it shows again.
    stopTimer();
}
