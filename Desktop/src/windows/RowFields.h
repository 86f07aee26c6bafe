#pragma once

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
