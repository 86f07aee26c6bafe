/*
 * Keeps a list of transfers on screen. m_rows owns the row objects, sorted newest first, and each
 * row points at a record it does not own, which may be null once detached. The refresh methods
 * repaint runs of rows whose display reported a change, and changes to the set of rows need a full
 * reloadTableView. User input arrives through m_tableViewController, whose delegate this is, and
 * through actionControls; the selection then decides which record a command works on.
 */
#include "TransferListController.h"

#include <algorithm>
#include <unordered_set>

#include "Dialogs.h"
#include "Services.h"
#include "Shell.h"
#include "WindowBridge.h"

namespace {
// The current list of each direction, not owned. The constructor enters it and the destructor
// takes it out.
TransferListController* g_lists[ZVTransferState::ZV_DIRECTIONS] = {};
}

TransferListController* TransferListController::listOf(ZVTransferState::ZVTransferDirection direction)
{
    // Null while no list of that direction exists.
    return direction < ZVTransferState::ZV_DIRECTIONS ? g_lists[direction] : nullptr;
}

TransferListController::TransferListController(ZVTransferState::ZVTransferDirection direction)
    : m_direction(direction)
{
    m_tableViewController.setDelegate(this);
    if (direction < ZVTransferState::ZV_DIRECTIONS)
        g_lists[direction] = this;
}

TransferListController::~TransferListController()
{
    // A later list of the same direction may hold the slot by now, and its entry must stay.
    if (m_direction < ZVTransferState::ZV_DIRECTIONS && g_lists[m_direction] == this)
        g_lists[m_direction] = nullptr;
    plat::NotificationCenter& c = plat::NotificationCenter::defaultCenter();
    // The observers capture this, so they must not outlive the object. Token 0 means nothing was
    // registered.
    for (plat::NotificationCenter::Token t : m_tokens)
        if (t)
            c.removeObserver(t);
    for (auto& row : m_rows)
        row->setTransfer(nullptr);
}

void TransferListController::awakeFromNib(ui::RowList& table, ui::SegmentedControl& controls)
{
    m_rowList = &table;
    m_controls = &controls;
    controls.setToolTip(0, "View package info");
    controls.setToolTip(1, "Pause selected transfer");
    controls.setToolTip(2, "Clear package from list");
    controls.onClick([this](int segment) { actionControls(segment); });
    // newTable is virtual, so the table is made here: a call from the constructor would not reach
    // the subclass's version.
    m_table = newTable(table);
    m_table->awakeFromNib();
    plat::NotificationCenter& c = plat::NotificationCenter::defaultCenter();
    // Signing in can change which segments are enabled, as in SenderController::validateButtons.
    m_tokens[0] = c.addObserver("ZVLoginComplete", [this](const plat::SettingValue&) { validateButtons(); });
    m_tokens[1] = c.addObserver(m_table->scrollerNotification(), [this](const plat::SettingValue& v) {
        // The header's columns stay aligned with the list's.
        m_headerHasScroller = v.toFlag();
    });
    validateButtons();
}

namespace {
// Newest first. A row whose record has gone sorts after every other: as
// "equal to any" it would make the order inconsistent, which sorting
// algorithms do not allow. Each row's key is looked up once per sort, not
// once per comparison: with a thousand rows the lookups were the sort.
struct SortKey {
    bool hasRecord;
    double created;
    // The row's index before the sort, used to move it to its new place.
    std::size_t row;
};

bool newerThan(const SortKey& a, const SortKey& b)
{
    if (!a.hasRecord || !b.hasRecord)
        return a.hasRecord && !b.hasRecord;
    return a.created > b.created;
}
} // namespace

// Sorts light keys, then moves the row pointers once. The row objects themselves stay put, so
// plain pointers to them remain valid. Returns whether the order changed.
bool TransferListController::sortRows()
{
    std::vector<SortKey> keys;
    keys.reserve(m_rows.size());
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        ZVTransferState* r = m_rows[i]->transfer();
        keys.push_back(SortKey{r != nullptr, r ? static_cast<double>(r->m_created) : 0.0, i});
    }
    // A list already in order, equal dates included, ends here without moving anything.
    if (std::is_sorted(keys.begin(), keys.end(), newerThan))
        return false;
    // Read before the move, because the selected index refers to the old order.
    TransferSubviewController* selected = selectedRow();
    // Stable, so rows with equal dates keep their places.
    std::stable_sort(keys.begin(), keys.end(), newerThan);
    Rows sorted;
    sorted.reserve(m_rows.size());
    // From here to the swap m_rows holds emptied pointers, so nothing in between may use its rows.
    for (const SortKey& k : keys)
        sorted.push_back(std::move(m_rows[k.row]));
    m_rows.swap(sorted);
    // The selection stays on its row (a list that knows rows by their
    // identity follows the move itself).
    if (m_rowList && selected)
        for (std::size_t i = 0; i < m_rows.size(); ++i)
            if (m_rows[i].get() == selected)
                m_rowList->selectRow(static_cast<int>(i));
    return true;
}

void TransferListController::addNewTransfer(ZVTransferState* record)
{
    std::unique_ptr<TransferSubviewController> row = newRow();
    if (!row)
        return;
    row->setList(this);
    row->setTransfer(record);
    // Kept because row is emptied by the move into m_rows.
    TransferSubviewController* added = row.get();
    m_rows.insert(m_rows.begin(), std::move(row));
    // Fills the fields before the reload, as the row's digest and text are read from them.
    added->display();
    sortRows();
    reloadTableView();
    if (m_rowList) {
        m_rowList->setFocus();
        int at = 0;
        // The row went in at the front, but sorting may have moved it down if its record is older
        // than others, so its index is searched for.
        for (std::size_t i = 0; i < m_rows.size(); ++i)
            if (m_rows[i].get() == added)
                at = static_cast<int>(i);
        m_rowList->selectRow(at);
    }
    // Called directly so that the buttons and the package info follow the new row.
    tableViewSelectionDidChange();
    validateButtons();
}

void TransferListController::updateTransferStateForContext(uint32_t torrentNumber)
{
    // Number 0 stands for all rows. Several rows can share a torrent number, so the loop does not
    // stop at the first match.
    bool any = false;
    for (auto& row : m_rows)
        if (torrentNumber == 0 || row->tID() == torrentNumber) {
            row->display();
            any = true;
        }
    if (any)
        reloadTableView();
}

void TransferListController::reloadTableView()
{
    // Records handed to rows anew (a rebuilt list) may have changed the order.
    sortRows();
    m_tableViewController.reloadTableView();
    if (m_table)
        m_table->tile();
}

// Displays the picked rows and joins neighbouring changed ones into one reloadRows call. With six
// rows and changes in 1, 2 and 5 it reloads 1 to 2, then 5 to 5.
template <typename Pick>
void TransferListController::refreshPicked(Pick pick)
{
    int first = -1;
    // Runs one step past the end, so that a run reaching the last row is reloaded too.
    for (std::size_t i = 0; i <= m_rows.size(); ++i) {
        // The index test must come first to guard m_rows[i]. display runs only for picked rows,
        // and its result says whether the row needs repainting.
        const bool changed = i < m_rows.size() && pick(*m_rows[i]) && m_rows[i]->display();
        if (changed && first < 0)
            first = static_cast<int>(i);
        if (!changed && first >= 0) {
            if (m_rowList)
                m_rowList->reloadRows(first, static_cast<int>(i) - 1);
            first = -1;
        }
    }
}

void TransferListController::refreshRows()
{
    // After a move the positions on screen no longer match, so single rows are not enough and the
    // whole list is reloaded.
    if (sortRows()) {
        for (auto& row : m_rows)
            row->display();
        reloadTableView();
        return;
    }
    refreshPicked([](const TransferSubviewController&) { return true; });
}

void TransferListController::refreshTransfers(const std::vector<uint32_t>& torrentNumbers)
{
    // An empty list means no rows here, unlike the 0 of updateTransferStateForContext.
    if (torrentNumbers.empty())
        return;
    const std::unordered_set<uint32_t> wanted(torrentNumbers.begin(), torrentNumbers.end());
    refreshPicked([&wanted](const TransferSubviewController& row) { return wanted.count(row.tID()) != 0; });
}

TransferSubviewController* TransferListController::selectedRow()
{
    if (!m_rowList)
        return nullptr;
    const int row = m_rowList->selectedRow();
    // The list's selection can lag behind m_rows, for instance after a removal and before the
    // reload.
    if (row < 0 || row >= static_cast<int>(m_rows.size()))
        return nullptr;
    return m_rows[row].get();
}

ZVTransferState* TransferListController::selectedTransfer()
{
    TransferSubviewController* row = selectedRow();
    return row ? row->transfer() : nullptr;
}

TransferSubviewController* TransferListController::findSubviewControllerWithTransfer(ZVTransferState* record)
{
    // A null would otherwise match a detached row.
    if (!record)
        return nullptr;
    for (auto& row : m_rows)
        if (row->transfer() == record)
            return row.get();
    return nullptr;
}

void TransferListController::removeRow(std::size_t index)
{
    if (index >= m_rows.size())
        return;
    // Takes away the row alone: the record stays in the model, and reloading the list is left to
    // the caller.
    m_rows[index]->setTransfer(nullptr);
    m_rows.erase(m_rows.begin() + index);
}

std::size_t TransferListController::rowIndexOf(uint32_t tor, uint32_t transId) const
{
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i]->tID() == tor && m_rows[i]->transID() == transId)
            return i;
    // The row count means "not found", an index that removeRow and deleteRowAndRecord both ignore.
    return m_rows.size();
}

void TransferListController::deleteRowAndRecord(std::size_t index)
{
    ZVTransferState* r = index < m_rows.size() ? m_rows[index]->transfer() : nullptr;
    WindowBridge* b = windowBridge();
    if (r == nullptr || b == nullptr)
        return;
    const uint32_t tor = r->m_torrentNumber;
    // The row is detached before the model deletes the record, so it is not left pointing at it.
    removeRow(index);
    // The last transfer of a torrent takes the torrent with it; while others share it, only this
    // record is deleted.
    if (b->transferCount(tor) == 1)
        b->deleteTorrent(tor, false, false, true);
    else
        b->deleteTransfer(r, m_direction, true);
}

void TransferListController::deleteItem(ZVTransferState* record)
{
    // The test of record keeps a null from matching a detached row. The list is reloaded even if
    // nothing was found.
    for (std::size_t i = 0; record && i < m_rows.size(); ++i)
        if (m_rows[i]->transfer() == record) {
            removeRow(i);
            break;
        }
    reloadTableView();
    validateButtons();
}

// The torrent number fills the upper 32 bits and the transfer id the lower: 3 and 7 give
// 0x300000007. A row with neither uses its own address with the top bit set, which keeps it apart
// from torrent numbers below 2^31.
std::uint64_t TransferListController::tableViewKeyForRow(int row)
{
    if (row < 0 || row >= static_cast<int>(m_rows.size()))
        return 0;
    const TransferSubviewController& r = *m_rows[row];
    // The transfer's identity; a detached row is known by itself.
    if (r.tID() == 0 && r.transID() == 0)
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&r)) | (1ull << 63);
    return (static_cast<std::uint64_t>(r.tID()) << 32) | r.transID();
}

std::uint64_t TransferListController::tableViewDigestForRow(int row)
{
    if (row < 0 || row >= static_cast<int>(m_rows.size()))
        return 0;
    return rowFieldsDigest(m_rows[row]->fields());
}

std::string TransferListController::tableViewTextForRow(int row)
{
    if (row < 0 || row >= static_cast<int>(m_rows.size()))
        return std::string();
    // Builds one line from the visible fields. A row named "Photos" that is packaging at 45
    // percent, with the other fields empty, gives "Photos, packaging 45%, progress 45%"; the bar's
    // 450 is clamped to 0..1000 and divided by 10.
    const RowFields& f = m_rows[row]->fields();
    std::string text = f.packageName.text;
    for (const RowText* t : {&f.transferPercentage, &f.eta, &f.from, &f.recipients})
        if (!t->hidden && !t->text.empty())
            text += (text.empty() ? "" : ", ") + t->text;
    // What the bar shows, as a screen reader reads a progress bar: its
    // value, in whole percent.
    if (!f.progress.hidden)
        text += (text.empty() ? "" : ", ") + std::string("progress ") +
                std::to_string(static_cast<int>(std::max(0.0, std::min(1000.0, f.progress.value)) / 10)) + "%";
    // A failure's link says what went wrong.
    if (!f.errorLink.hidden && !f.errorLink.title.empty())
        text += (text.empty() ? "" : ", ") + f.errorLink.title;
    return text;
}

SubviewRow* TransferListController::tableViewViewForRow(int row)
{
    if (row < 0 || row >= static_cast<int>(m_rows.size()))
        return nullptr;
    return m_rows[row].get();
}

void TransferListController::tableViewSelectionDidChange()
{
    validateButtons();
    WindowBridge* b = windowBridge();
    ZVTransferState* r = selectedTransfer();
    // The package info is updated only if it exists already; a selection does not open it.
    if (b && r && b->packageInfoExists())
        b->updatePackageInfo(infoMode(*r), r);
}

bool TransferListController::tableViewAcceptDrop(const std::vector<std::string>& paths)
{
    if (paths.empty())
        return false;
    WindowBridge* b = windowBridge();
    // The first path alone decides how the whole drop is treated.
    const std::string& first = paths[0];
    const std::size_t dot = first.rfind('.');
    const std::size_t slash = first.rfind('/');
    // A dot before the last slash belongs to a folder, so "/a.b/file" has no extension.
    const std::string ext =
        dot == std::string::npos || (slash != std::string::npos && dot < slash) ? std::string() : first.substr(dot + 1);
    // Opening such a file needs no login here, and further paths in the drop are ignored.
    if (ext == "zelvo" || ext == "torrent") {
        if (b)
            b->openZelvoFile(first, "", true);
    } else if (b && b->isLoggedIn()) {
        b->showComposerWithFiles(paths);
    } else {
        Dialogs::mustBeOnline();
    }
    // True even after the message about being online: the drop has been dealt with.
    return true;
}

bool TransferListController::beepWithoutSelection()
{
    // A true result tells the caller to stop. False promises a selected row, not a record, so
    // callers still test selectedTransfer for null.
    if (selectedRow())
        return false;
    if (plat::services().shell)
        plat::services().shell->beep();
    return true;
}

void TransferListController::actionControls(int segment)
{
    switch (segment) {
    case 0:
        actionGetInfo();
        break;
    case 1:
        actionPause();
        break;
    case 2:
        actionDelete();
        break;
    case 3:
        // What segment 3 does is left to the subclass; the channel list toggles keep.
        actionSegment3();
        break;
    default:
        break;
    }
}

void TransferListController::actionGetInfo()
{
    if (windowBridge())
        windowBridge()->showPackageInfo();
}

void TransferListController::actionPause()
{
    if (beepWithoutSelection())
        return;
    ZVTransferState* r = selectedTransfer();
    WindowBridge* b = windowBridge();
    if (r && b) {
        // A state other than paused leads to a pause request, so the buttons must keep this
        // segment off where pausing makes no sense.
        if (r->m_state == ZVTransferState::ZV_PAUSED)
            b->resumeTorrent(r->m_torrentNumber);
        else
            b->pauseTorrent(r->m_torrentNumber);
    }
    reloadTableView();
    validateButtons();
}

void TransferListController::actionForward()
{
    if (beepWithoutSelection())
        return;
    ZVTransferState* r = selectedTransfer();
    if (r && windowBridge())
        windowBridge()->showComposerForwarded(r);
}

void TransferListController::actionClearHistory()
{
    // The subclass words the question, and nothing changes unless the first button is chosen.
    if (clearHistoryAlert() != ui::AlertFirstButton)
        return;
    // The sent list lets go of its rows from the last.
    clearAll(m_direction == ZVTransferState::ZV_SENT);
    reloadTableView();
    validateButtons();
    // Comes after the rows are gone, so no row still points at a record being deleted.
    if (windowBridge())
        windowBridge()->deleteAllTransfers(m_direction, false);
}

void TransferListController::clearAll(bool fromLast)
{
    // Goes through removeRow so that each row is detached first. The list is not reloaded here.
    while (!m_rows.empty())
        removeRow(fromLast ? m_rows.size() - 1 : 0);
}
