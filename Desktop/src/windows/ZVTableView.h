#pragma once

// The plain table of the composer's file list: it takes the first click
// into an inactive window as a click, and draws as any table.
class ZVTableView {
public:
    bool acceptsFirstMouse() const { return true; }
};
