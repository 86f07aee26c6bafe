/*
 * Turns a transfer record into the displayed fields of one list row, paints those fields and
 * routes clicks on them. A refresh looks the record up by its two ids, rewrites the stored fields
 * and reports whether they differ, so the caller can skip a repaint. Painting works from the
 * stored fields alone and doesn't touch the record. Painting and clicks take their button
 * rectangles from the same layout function, and painting stores the row width that clicks then
 * use. State-specific fields and button actions are left to the derived rows.
 */
#include "TransferSubviewController.h"

#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include "Application.h"
#include "ImageProgressIndicator.h"
#include "StringFormatter.h"
#include "TransferListController.h"
#include "WindowBridge.h"
#include "ZVTransferHelpers.h"

// The 40 high image with 8 above and below makes 56; the lowest texts end at 52.
const double TransferSubviewController::kRowHeight = 56;

TransferSubviewController::TransferSubviewController() {}

TransferSubviewController::~TransferSubviewController()
{
    _tID = 0;
    _transID = 0;
}

void TransferSubviewController::setUpRow(ImageProgressIndicator& bar)
{
    bar.awakeFromNib();
    bar.setMaxValue(1000);
    bar.setUsesThreadedAnimation(true);
    RowFields& f = m_fields;
    for (RowButton* b : {&f.openButton, &f.errorLink, &f.keepButton, &f.shareButton})
        b->hidden = true;
    for (RowText* t : {&f.downloads, &f.forwarded})
        t->hidden = true;
    f.lockIcon.hidden = true;
}

// The shown fields aren't touched here, so the row keeps its old contents until the next refresh
// finds a record.
void TransferSubviewController::setTransfer(ZVTransferState* record)
{
    _tID = record ? record->m_torrentNumber : 0;
    _transID = record ? record->m_transferId : 0;
}

ZVTransferState* TransferSubviewController::transfer() const
{
    WindowBridge* b = windowBridge();
    // Both ids have to be 0 for a detached row; with just one of them 0 the model is still asked.
    if (!b || (_tID == 0 && _transID == 0))
        return nullptr;
    return b->transferByID(_tID, _transID);
}

// When the record is gone the answer is false and the old fields stay, so a vanished record alone
// causes no repaint.
bool TransferSubviewController::display()
{
    if (!transfer())
        return false;
    const RowFields before = m_fields;
    updateView();
    return m_fields != before;
}

// The common fields are set before updateState(), so a derived row can still override them.
void TransferSubviewController::updateView()
{
    ZVTransferState* r = transfer();
    if (!r)
        return;
    WindowBridge* b = windowBridge();
    const bool needsPassword = b && b->needsPassword(r->m_torrentNumber);
    const std::string name = ZVWideToUtf8(r->m_packageName);
    m_fields.packageName.text = name;
    m_fields.packageName.toolTip = name;
    // Name and image pointer exclude each other. The unused one is reset because the fields
    // outlive a refresh, and draw() loads whatever name it finds.
    if (showsBitTorrentLogo() && r->m_bitTorrent) {
        m_fields.image.name = "bt_logo.png";
        m_fields.image.image = nullptr;
    } else {
        m_fields.image.name.clear();
        m_fields.image.image = r->GetImage().get();
    }
    m_fields.image.hidden = false;
    updateState(*r, needsPassword);
}

// Fractions of a second are cut off. A time that can't be converted gives an empty string, which
// drawText() skips. For example, 0 in a UTC zone gives "01/01/70 12:00AM".
std::string TransferSubviewController::completionDate(double seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm;
    if (!localtime_r(&t, &tm))
        return std::string();
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::put_time(&tm, "%m/%d/%y %I:%M%p");
    return out.str();
}

// The products are formed in double, since sizeKB * perMille in 32 bits would wrap for large
// transfers. For example, 2048 KB at 250 gives a total of 2097152 and 524288 done.
void TransferSubviewController::progressBytes(uint32_t perMille, uint32_t sizeKB, float& done, float& total)
{
    const double t = 1024.0 * sizeKB;
    const double d = 1024.0 * sizeKB * perMille / 1000.0;
    total = static_cast<float>(t);
    done = static_cast<float>(d);
}

std::string TransferSubviewController::progressText(uint32_t perMille, uint32_t sizeKB)
{
    float done = 0, total = 0;
    progressBytes(perMille, sizeKB, done, total);
    // The integer division rounds the percentage down: 999 shows 99%, and 100% appears from 1000
    // on.
    return StringFormatter::formatBytes(done) + " of " + StringFormatter::formatBytes(total) + " (" +
           std::to_string(perMille / 10) + "%)";
}

void TransferSubviewController::actionShowError()
{
    ZVTransferState* r = transfer();
    if (r && windowBridge())
        windowBridge()->showTransferError(r);
}

void TransferSubviewController::showSharedState(const ZVTransferState& r, uint32_t progress, bool needsPassword,
                                                const std::function<std::string()>& activeEta)
{
    RowFields& f = m_fields;
    // Reset for every state, as the paused case alone sets it; otherwise a resumed transfer would
    // keep a paused bar.
    f.progress.paused = false;
    switch (r.m_state) {
    case ZVTransferState::ZV_COMPLETE:
        f.progress.hidden = true;
        f.transferPercentage.hidden = false;
        f.transferPercentage.text = completionDate(r.m_completed);
        f.eta.hidden = true;
        f.errorLink.hidden = true;
        f.lockIcon.hidden = !needsPassword;
        break;
    case ZVTransferState::ZV_FAILED:
        f.progress.hidden = false;
        f.progress.value = progress;
        f.transferPercentage.hidden = true;
        f.errorLink.hidden = false;
        f.errorLink.title = ZVWideToUtf8(r.m_errorText);
        f.lockIcon.hidden = true;
        break;
    case ZVTransferState::ZV_PAUSED:
    // The braces give b its own scope; without them the jump to default would cross its
    // initialisation, which C++ rejects.
    case ZVTransferState::ZV_ACTIVE: {
        f.progress.hidden = false;
        f.progress.value = progress;
        f.errorLink.hidden = true;
        f.lockIcon.hidden = true;
        WindowBridge* b = windowBridge();
        // The record's own pause is tested first, so it reads "Paused" even while all transfers
        // are paused. An active record under the general pause keeps its bar but loses both texts.
        if (r.m_state == ZVTransferState::ZV_PAUSED) {
            f.progress.paused = true;
            f.transferPercentage.hidden = false;
            f.transferPercentage.text = "Paused";
            f.eta.hidden = true;
        } else if (b && b->allTransfersPaused()) {
            f.transferPercentage.hidden = true;
            f.eta.hidden = true;
        } else {
            f.transferPercentage.hidden = false;
            f.transferPercentage.text = progressText(progress, r.m_size);
            f.eta.hidden = false;
            // Called in this branch alone, so the time is worked out just for a running transfer.
            // The function must not be empty here, or the call throws.
            f.eta.text = activeEta();
        }
        break;
    }
    default:
        break;
    }
}

void TransferSubviewController::validateListButtons()
{
    if (m_list)
        m_list->validateButtons();
}

// The download, open and share buttons share the same right-hand area, so a row relies on the
// hidden flags to show one kind at a time. At width 600 the right edge is 592: download spans 502
// to 592, the open segments 462 to 527 and 527 to 592, and keep 432 to 452.
TransferSubviewController::Places TransferSubviewController::places(double width)
{
    Places p;
    const double right = width - 8;
    // The buttons above the line of the status texts (y 36 to 52).
    p.downloadButton = ui::Rect(right - 90, 8, 90, 24);
    p.openSegment[0] = ui::Rect(right - 130, 8, 65, 24);
    p.openSegment[1] = ui::Rect(right - 65, 8, 65, 24);
    p.shareButton = ui::Rect(right - 70, 8, 70, 24);
    p.errorLink = ui::Rect(right - 200, 36, 200, 16);
    p.keepButton = ui::Rect(right - 160, 12, 20, 16);
    return p;
}

namespace {

const ui::Color kText(0.1, 0.1, 0.1);
const ui::Color kGrey(0.4, 0.4, 0.4);

void drawText(ui::Painter& p, const RowText& t, const ui::Rect& r, double size, bool bold, const ui::Color& c,
              ui::Align align = ui::Align::Left)
{
    if (t.hidden || t.text.empty())
        return;
    ui::Font f;
    f.size = size;
    f.bold = bold;
    p.drawText(t.text, r, f, c, align);
}

void drawButton(ui::Painter& p, const std::string& title, const ui::Rect& r, bool enabled)
{
    p.fillRect(r, enabled ? ui::Color::white(0.82) : ui::Color::white(0.9));
    // The inner fill is inset by 1 on each side, which leaves the first fill visible as a frame.
    p.fillRect(ui::Rect(r.x + 1, r.y + 1, r.width - 2, r.height - 2),
               enabled ? ui::Color::white(0.98) : ui::Color::white(0.95));
    ui::Font f;
    f.size = 11;
    p.drawText(title, r, f, enabled ? kText : ui::Color::white(0.6), ui::Align::Center);
}

ui::Rect offset(const ui::Rect& r, const ui::Rect& row)
{
    return ui::Rect(row.x + r.x, row.y + r.y, r.width, r.height);
}

} // namespace

void TransferSubviewController::draw(ui::Painter& p, const ui::Rect& row, bool)
{
    // click() gets no width, so it lays the buttons out again from this one.
    m_width = row.width;
    const Places pl = places(row.width);
    // The image: the BitTorrent logo by name; a record's own image is the
    // model's platform image, which this layer shows as a plain tile.
    const ui::Rect imageRect(row.x + 8, row.y + 8, 40, 40);
    if (!m_fields.image.hidden) {
        std::shared_ptr<ui::Image> img;
        if (!m_fields.image.name.empty() && ui::application())
            img = ui::application()->images().load(m_fields.image.name, false);
        if (img)
            p.drawImage(*img, imageRect, ui::Rect(), ui::Composite::SourceOver, 1.0);
        else
            p.fillRect(imageRect, ui::Color::rgb255(190, 205, 225));
    }
    // The text starts 8 right of the image, and 220 is kept free on the right for the buttons. At
    // width 600 textW is 324.
    const double textX = row.x + 56, textW = row.width - 56 - 220;
    drawText(p, m_fields.packageName, ui::Rect(textX, row.y + 3, textW, 17), 13, true, kText);
    // The hidden flag is copied with the text: a hidden but filled sender line draws nothing and
    // doesn't fall back to the recipients.
    RowText second = m_fields.from;
    if (second.text.empty())
        second = m_fields.recipients;
    drawText(p, second, ui::Rect(textX, row.y + 19, textW, 15), 11, false, kGrey);
    // The bar, with the percentage text right of it; without the bar the
    // text (a date, "Paused" of a sent row...) starts where the bar would.
    const double barW = textW > 210 ? textW - 170 : 40;
    double percentX = textX;
    if (!m_fields.progress.hidden) {
        ImageProgressIndicator& bar = progressBar();
        bar.setBounds(ui::Rect(textX, row.y + 39, barW, 10));
        bar.setDoubleValue(m_fields.progress.value);
        bar.drawRect(p, bar.bounds());
        percentX = textX + barW + 8;
    }
    drawText(p, m_fields.transferPercentage, ui::Rect(percentX, row.y + 36, 170, 16), 10, false, kGrey);
    drawText(p, m_fields.eta, ui::Rect(row.x + row.width - 160, row.y + 36, 152, 16), 10, false, kGrey,
             ui::Align::Right);
    drawText(p, m_fields.forwarded, ui::Rect(textX + textW - 80, row.y + 3, 80, 16), 10, false, kGrey,
             ui::Align::Right);
    drawText(p, m_fields.downloads, ui::Rect(textX + textW - 100, row.y + 19, 100, 15), 10, false, kGrey,
             ui::Align::Right);
    if (!m_fields.downloadButton.hidden)
        drawButton(p, "Download", offset(pl.downloadButton, row), m_fields.downloadButton.enabled);
    if (!m_fields.openButton.hidden) {
        drawButton(p, "Open", offset(pl.openSegment[0], row), true);
        drawButton(p, "Forward", offset(pl.openSegment[1], row), true);
    }
    if (!m_fields.shareButton.hidden)
        drawButton(p, "Forward", offset(pl.shareButton, row), true);
    if (!m_fields.errorLink.hidden) {
        ui::Font f;
        f.size = 10;
        p.drawText(m_fields.errorLink.title, offset(pl.errorLink, row), f, ui::Color(0, 0, 1), ui::Align::Right);
    }
    if (!m_fields.keepButton.hidden)
        drawButton(p, m_fields.keepButton.on ? "x" : "", offset(pl.keepButton, row), true);
    if (!m_fields.lockIcon.hidden)
        p.fillRect(ui::Rect(row.x + 36, row.y + 36, 12, 12), ui::Color::rgb255(200, 160, 40));
}

// The first visible button under the point takes the click. A disabled download button takes it
// too, and does nothing.
void TransferSubviewController::click(const ui::Point& pt)
{
    const Places pl = places(m_width);
    if (!m_fields.downloadButton.hidden && pl.downloadButton.contains(pt.x, pt.y)) {
        if (m_fields.downloadButton.enabled)
            actionDownload();
    } else if (!m_fields.openButton.hidden && pl.openSegment[0].contains(pt.x, pt.y)) {
        actionControls(0);
    } else if (!m_fields.openButton.hidden && pl.openSegment[1].contains(pt.x, pt.y)) {
        actionControls(1);
    } else if (!m_fields.shareButton.hidden && pl.shareButton.contains(pt.x, pt.y)) {
        // Sends the same segment 0 as the open button's first half, so the derived row has to tell
        // the two apart by its own state.
        actionControls(0);
    } else if (!m_fields.errorLink.hidden && pl.errorLink.contains(pt.x, pt.y)) {
        actionShowError();
    } else if (!m_fields.keepButton.hidden && pl.keepButton.contains(pt.x, pt.y)) {
        // Flipped before the call so that keepClicked() reads the new state. The next display()
        // already has the flip in its starting copy and doesn't count it as a change.
        m_fields.keepButton.on = !m_fields.keepButton.on;
        keepClicked();
    }
}
