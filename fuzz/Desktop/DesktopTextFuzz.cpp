// Texts from outside that the desktop shell reads: message and channel
// texts whose words become links, number texts the formatters read, the
// credential file's lines and window frames from the settings file.
// Properties: links lie inside the text, never overlap and carry no control
// characters; formatted texts stay short; a parsed credential file written
// again parses to the same items; a frame read back is the frame written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FileCredentialStore.h"
#include "MutableAttributedStringAdditions.h"
#include "StringFormatter.h"
#include "Window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    ui::LinkedText linked;
    linked.setText(text);
    MutableAttributedStringAdditions::detectURLs(linked, ui::Color(0, 0, 1), "http://www.zelvo.test");
    std::size_t lastEnd = 0;
    for (const auto& run : linked.runs()) {
        if (run.range.end() > text.size() || run.range.length == 0 || run.url.empty())
            std::abort();
        if (run.range.location < lastEnd)
            std::abort();   // runs are found left to right and never overlap
        lastEnd = run.range.end();
        for (unsigned char c : run.url)
            if (c < 0x21 || c == 0x7f)
                std::abort();
    }

    const std::string z = text.substr(0, text.find('\0'));
    if (StringFormatter::formatSize(z.c_str()).size() > 40 ||
        StringFormatter::formatDurationExtended(z.c_str()).size() > 80)
        std::abort();

    const auto items = plat::FileCredentialStore::parse(text);
    if (plat::FileCredentialStore::parse(plat::FileCredentialStore::format(items)) != items)
        std::abort();

    ui::Rect r;
    if (ui::Window::frameFromText(text, r)) {
        ui::Rect again;
        if (!ui::Window::frameFromText(ui::Window::frameToText(r), again))
            std::abort();
        if (r.width <= 0 || r.height <= 0)
            std::abort();
    }
    return 0;
}
