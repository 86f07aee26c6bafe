#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Graphics.h"
#include "NotificationCenter.h"
#include "RowFields.h"
#include "SubviewTableViewController.h"
#include "ZVTransferState.h"

class ImageProgressIndicator;
class TransferListController;

// One row of a transfer list. It knows its record only by torrent number
// and transfer id and looks it up again at every use, since the model may
// delete it between two refreshes. Its list refreshes it on the list's one
// timer and repaints it only when what it shows changed.
class TransferSubviewController : public SubviewRow {
public:
    static const double kRowHeight;

    TransferSubviewController();
    ~TransferSubviewController() override;
    TransferSubviewController(const TransferSubviewController&) = delete;
    TransferSubviewController& operator=(const TransferSubviewController&) = delete;

    // None detaches the row (both ids 0).
    void setTransfer(ZVTransferState* record);
    ZVTransferState* transfer() const;
    uint32_t tID() const { return _tID; }
    uint32_t transID() const { return _transID; }
    // The list whose buttons follow the row's actions (not owned).
    void setList(TransferListController* list) { m_list = list; }

    // Brings the fields in line with the record when it still exists;
    // true when anything shown changed.
    bool display();
    void updateView();
    const RowFields& fields() const { return m_fields; }

    // The row's view, drawn by its list into rect; a click at point (row
    // coordinates) presses what lies there.
    void draw(ui::Painter& painter, const ui::Rect& rect, bool selected) override;
    void click(const ui::Point& point) override;
    // Where the buttons lie in a row of the given width (row coordinates).
    struct Places {
        ui::Rect downloadButton, openSegment[2], errorLink, keepButton, shareButton;
    };
    static Places places(double width);

    // The completion date as the rows show it: "%m/%d/%y %I:%M%p" in the
    // local time zone, with the C locale's AM and PM.
    static std::string completionDate(double secondsSince1970);
    // "%@ of %@ (%d%%)" of a transfer of sizeKB at perMille.
    static std::string progressText(uint32_t perMille, uint32_t sizeKB);
    // The bytes handed to the formatter for that text.
    static void progressBytes(uint32_t perMille, uint32_t sizeKB, float& done, float& total);

    // Row actions common to every row.
    void actionShowError();
    virtual void actionControls(int segment) = 0;
    virtual void actionDownload() {}
    // The record's transfer ended: received and channel rows refresh.
    virtual void transferDidEnd() {}

protected:
    // The keep button was clicked (its state already flipped).
    virtual void keepClicked() {}
    // The fields by the record's state, after the common part.
    virtual void updateState(ZVTransferState& record, bool needsPassword) = 0;
    // The fields a received and a sent row show alike for the record's
    // state, the row following progress (per mille: its download or its
    // upload); activeEta gives an active transfer's time field. The row's
    // own buttons and counters, and what only one list shows, stay its own.
    void showSharedState(const ZVTransferState& record, uint32_t progress, bool needsPassword,
                         const std::function<std::string()>& activeEta);
    // A new row's bar (over 0 to 1000, animated on its own) and its places:
    // the buttons, links and counters of any kind of row hidden until the
    // record's state shows them.
    void setUpRow(ImageProgressIndicator& bar);
    virtual bool showsBitTorrentLogo() const = 0;
    virtual ImageProgressIndicator& progressBar() = 0;
    void validateListButtons();

    RowFields m_fields;
    uint32_t _tID = 0;
    uint32_t _transID = 0;
    TransferListController* m_list = nullptr;
    double m_width = 600;   // as last drawn, for clicks
};
