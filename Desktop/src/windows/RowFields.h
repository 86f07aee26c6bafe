#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "Graphics.h"

class ZVAppImage;

// What a row shows in each of its places. The rows of a list are drawn by
// one delegate, so a row keeps its fields as values and the list repaints
// a row only when they changed.
struct RowText {
    std::string text, toolTip;
    bool hidden = false;
    bool operator==(const RowText& o) const { return text == o.text && toolTip == o.toolTip && hidden == o.hidden; }
    bool operator!=(const RowText& o) const { return !(*this == o); }
};

// A button, a link or a segmented control: its title (the labels of a
// segmented control joined by "|"), tool tip, state.
struct RowButton {
    std::string title, toolTip;
    bool hidden = false, enabled = true, on = false;
    bool operator==(const RowButton& o) const
    {
        return title == o.title && toolTip == o.toolTip && hidden == o.hidden && enabled == o.enabled && on == o.on;
    }
    bool operator!=(const RowButton& o) const { return !(*this == o); }
};

struct RowImage {
    std::string name;                   // an application image, or empty
    const ZVAppImage* image = nullptr;  // the record's own image (not owned)
    bool hidden = false;
    bool operator==(const RowImage& o) const { return name == o.name && image == o.image && hidden == o.hidden; }
    bool operator!=(const RowImage& o) const { return !(*this == o); }
};

struct RowProgress {
    double value = 0;   // per mille
    bool hidden = true, paused = false, packaging = false;
    bool operator==(const RowProgress& o) const
    {
        return value == o.value && hidden == o.hidden && paused == o.paused && packaging == o.packaging;
    }
    bool operator!=(const RowProgress& o) const { return !(*this == o); }
};

// Every place of the three row kinds; a row uses its own.
struct RowFields {
    RowText packageName, transferPercentage, eta, from, recipients, forwarded, downloads;
    RowImage image, lockIcon;
    RowProgress progress;
    RowButton downloadButton, openButton, errorLink, keepButton, shareButton;
    bool operator==(const RowFields& o) const
    {
        return packageName == o.packageName && transferPercentage == o.transferPercentage && eta == o.eta &&
               from == o.from && recipients == o.recipients && forwarded == o.forwarded && downloads == o.downloads &&
               image == o.image && lockIcon == o.lockIcon && progress == o.progress &&
               downloadButton == o.downloadButton && openButton == o.openButton && errorLink == o.errorLink &&
               keepButton == o.keepButton && shareButton == o.shareButton;
    }
    bool operator!=(const RowFields& o) const { return !(*this == o); }
};

// A digest of everything a row shows, which a list compares to repaint
// only the rows that changed; never 0.
inline std::uint64_t rowFieldsDigest(const RowFields& f)
{
    // Eight bytes a step: a list of 1,000 rows digests every row on each
    // refresh, and a byte at a time took a quarter of the tick.
    std::uint64_t h = 1469598103934665603ull;
    auto step = [&h](std::uint64_t w) {
        h = ((h << 5) | (h >> 59)) ^ w;
        h *= 0x517cc1b727220a95ull;
    };
    auto mix = [&step](const void* data, std::size_t size) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            step(w);
        }
        std::uint64_t tail = 0;
        std::memcpy(&tail, p + i, size - i);
        step(tail);
        // The length, so that "ab"+"c" differs from "a"+"bc".
        step(size);
    };
    auto text = [&mix](const RowText& t) {
        mix(t.text.data(), t.text.size());
        mix(t.toolTip.data(), t.toolTip.size());
        mix(&t.hidden, sizeof t.hidden);
    };
    auto button = [&mix](const RowButton& b) {
        mix(b.title.data(), b.title.size());
        mix(b.toolTip.data(), b.toolTip.size());
        const bool flags[4] = {b.hidden, b.enabled, b.on, true};
        mix(flags, sizeof flags);
    };
    auto image = [&mix](const RowImage& i) {
        mix(i.name.data(), i.name.size());
        mix(&i.image, sizeof i.image);
        mix(&i.hidden, sizeof i.hidden);
    };
    for (const RowText* t : {&f.packageName, &f.transferPercentage, &f.eta, &f.from, &f.recipients, &f.forwarded,
                             &f.downloads})
        text(*t);
    image(f.image);
    image(f.lockIcon);
    mix(&f.progress.value, sizeof f.progress.value);
    const bool progress[3] = {f.progress.hidden, f.progress.paused, f.progress.packaging};
    mix(progress, sizeof progress);
    for (const RowButton* b : {&f.downloadButton, &f.openButton, &f.errorLink, &f.keepButton, &f.shareButton})
        button(*b);
    return h == 0 ? 1 : h;
}
