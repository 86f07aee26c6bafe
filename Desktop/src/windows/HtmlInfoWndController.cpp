/*
 * Reads a named HTML resource from disk and shows it in a window, with a short built-in text when
 * the page cannot be read.
 */
#include "HtmlInfoWndController.h"

#include <fstream>
#include <iterator>

#include "Paths.h"
#include "ShellContext.h"
#include "ZVLog.h"

bool HtmlInfoWndController::readResource(const std::string& name, const std::string& type, std::string& text)
{
    // Resources are plain names inside the application's own folder.
    if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
        return false;
    const std::string path = plat::Paths::join(shellContext().resourcesFolder, name + "." + type);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // Replaces whatever text held before; an empty file still counts as found.
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

void HtmlInfoWndController::showWindow()
{
    // The form and its handlers are set up once, while the page and title below are set on each
    // call, so an open window switches to the newest resource.
    if (!m_form) {
        m_form = ui::loadForm("HtmlInfoWnd");
        if (!m_form)
            return;
        m_form->onAction("_okButton", [this] { actionOK(); });
        m_form->onClose([this] { SharedWindowController<HtmlInfoWndController>::releaseLater(this); });
    }
    std::string html;
    if (!readResource(_htmlResource, "html", html)) {
        ZVLOG_OBJ_WARN(this, "Information window: no page \"%s\"", _htmlResource.c_str());
        html = "<p>" + std::string("Zelvo could not show the details of this problem.") + "</p>";
    }
    m_form->setHtml("_htmlWnd", html, shellContext().resourcesFolder);
    m_form->setWhiteRounded();
    // An empty title leaves the one the window already has.
    if (!m_title.empty())
        m_form->window().setTitle(m_title);
    m_form->showKey();
}

void HtmlInfoWndController::actionOK()
{
    if (m_form)
        m_form->window().close();
}
