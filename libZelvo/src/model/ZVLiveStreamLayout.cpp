/*
 * Keeps the table of known pieces of a live stream, whose count and length may be unknown while it
 * runs. Each piece is stored as its own file, so file and piece numbers are the same, and one set
 * is searched both by index and by offset. New entries pass through addPiece, which lets
 * canAddPiece check them against their neighbours and then updates the bit field and totals. One
 * mutex guards this state, and the table can be saved to a text file and replayed from it.
 */
#include "ZVLiveStreamLayout.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "ZVLog.h"
#include "ZVUtil.h"

namespace fs = boost::filesystem;

// The mutex has to be recursive: locked methods call other locking ones, as addPiece does with
// canAddPiece and setHighIndex, and a plain mutex would deadlock there.
typedef boost::recursive_mutex::scoped_lock ZVLiveLock;

namespace {

// Returned by totalSize() until setTotalLength() has been called, so callers must test for it
// before doing arithmetic.
const unsigned long long NO_LENGTH = ~0ULL;

// Bytes of a layout file read at most: far more than any stream's entries.
const unsigned long long ZV_LAYOUT_FILE_MAX = 64ULL * 1024 * 1024;

}  // namespace

ZVLiveStreamLayout::ZVLiveStreamLayout(const ZVTorrentHash& hash, const fs::wpath& destDir)
    : m_destDir(destDir),
      m_hash(hash),
      m_hashHex(hash.shortHex()),
      m_hexDir(ZVUtil_UTF8toWstr(ZVByteRange(m_hashHex))),
      m_totalLength(0),
      m_currentSize(0),
      m_totalKnown(false),
      m_highIndex(0),
      m_lastFinal(false),
      m_known(1, nullptr),
      m_lowIndex(0)
{
    // The field starts with one bit and must be able to grow, or set() would fail for index 1 and
    // addPiece would refuse every piece but the first.
    m_known.m_growable = true;
}

bool ZVLiveStreamLayout::includesPos(unsigned long long pos, bool open)
{
    ZVLiveLock lock(m_mutex);
    // Until the total is set, m_totalLength is only where the furthest piece added so far ends, so
    // an open query accepts positions beyond it.
    if (open && !m_totalKnown)
        return true;
    return pos < m_totalLength;
}

// Takes no lock itself, so the caller must hold m_mutex. upper_bound gives the first piece
// starting after pos, which makes the one before it the only candidate.
unsigned int ZVLiveStreamLayout::lookupOffset(unsigned long long pos) const
{
    const Pieces::index<byOffset>::type& byOff = m_pieces.get<byOffset>();
    Pieces::index<byOffset>::type::const_iterator it = byOff.upper_bound(pos);
    if (it != byOff.begin()) {
        --it;
        if (pos <= it->m_offset + it->m_length)
            return it->m_index;
    }
    ZVLOG_OBJ_DEBUG(this, "offset %llu not found", pos);
    return NOT_FOUND;
}

unsigned int ZVLiveStreamLayout::pieceForOffset(unsigned long long pos) const
{
    // Position 0 belongs to piece 0 even when that piece has not been added yet; fileForOffset has
    // no such shortcut and gives NOT_FOUND then.
    if (pos == 0)
        return 0;
    ZVLiveLock lock(m_mutex);
    return lookupOffset(pos);
}

unsigned int ZVLiveStreamLayout::fileForOffset(unsigned long long pos) const
{
    ZVLiveLock lock(m_mutex);
    return lookupOffset(pos);
}

std::list<unsigned int> ZVLiveStreamLayout::filesInPiece(unsigned int piece) const
{
    ZVLiveLock lock(m_mutex);
    std::list<unsigned int> out;
    const unsigned long long offset = pieceOffset(piece);
    const unsigned int size = pieceLen(piece);
    if (offset == NO_OFFSET || size == NOT_FOUND)
        return out;
    // The last byte is looked up, not the end: a piece at 100 of size 50 ends with byte 149, while
    // 150 may already belong to the next piece. The size cannot be 0 here, since canAddPiece
    // refuses that.
    const unsigned int last = fileForOffset(offset + size - 1);
    const unsigned int first = fileForOffset(offset);
    if (first == NOT_FOUND || last == NOT_FOUND)
        return out;
    const Pieces::index<byIndex>::type& byIdx = m_pieces.get<byIndex>();
    for (Pieces::index<byIndex>::type::const_iterator it = byIdx.lower_bound(first);
         it != byIdx.end() && it->m_index <= last; ++it)
        out.push_back(it->m_index);
    return out;
}

std::list<unsigned int> ZVLiveStreamLayout::piecesInFile(unsigned int file) const
{
    ZVLiveLock lock(m_mutex);
    std::list<unsigned int> out;
    const ZVFileDesc d = fileDesc(file);
    // An unknown number gets m_emptyDesc from fileDesc, so the empty path is the test for it.
    if (d.m_path.empty())
        return out;
    const unsigned int last = pieceForOffset(d.m_offset + d.m_length - 1);
    const unsigned int first = pieceForOffset(d.m_offset);
    if (first == NOT_FOUND || last == NOT_FOUND)
        return out;
    if (first > last)
        ZVLOG_OBJ_ERROR(this, "ERROR: i > last, i is %u, last is %u, file is %u", first, last, file);
    const Pieces::index<byIndex>::type& byIdx = m_pieces.get<byIndex>();
    // Walking the index, rather than counting from first to last, skips numbers that are not in
    // the table.
    for (Pieces::index<byIndex>::type::const_iterator it = byIdx.lower_bound(first);
         it != byIdx.end() && it->m_index <= last; ++it)
        out.push_back(it->m_index);
    return out;
}

bool ZVLiveStreamLayout::isComplete() const
{
    ZVLiveLock lock(m_mutex);
    // m_currentSize adds up the pieces as they are added, and forgetBefore does not reduce it, so
    // forgotten pieces still count towards completion.
    return m_totalKnown && m_currentSize == m_totalLength;
}

unsigned long long ZVLiveStreamLayout::currentSize() const
{
    ZVLiveLock lock(m_mutex);
    return m_currentSize;
}

unsigned long long ZVLiveStreamLayout::totalSize() const
{
    ZVLiveLock lock(m_mutex);
    if (m_totalKnown)
        return m_totalLength;
    ZVLOG_OBJ_DEBUG(this, "final size not yet known");
    return NO_LENGTH;
}

// The reference stays good only until the same thread calls fileDesc again, on this or any other
// layout, as they share one t_desc. Copy the result before asking for a second one.
const ZVFileDesc& ZVLiveStreamLayout::fileDesc(unsigned int file) const
{
    // A copy per thread: the set may lose the piece to forgetBefore on
    // another thread while the caller still reads the answer.
    static thread_local ZVFileDesc t_desc;
    ZVLiveLock lock(m_mutex);
    const Pieces::index<byIndex>::type& byIdx = m_pieces.get<byIndex>();
    Pieces::index<byIndex>::type::const_iterator it = byIdx.find(file);
    if (it == byIdx.end()) {
        ZVLOG_OBJ_DEBUG(this, "File number %u not found", file);
        t_desc = m_emptyDesc;
    } else {
        t_desc = *it;
    }
    return t_desc;
}

unsigned int ZVLiveStreamLayout::fileCount() const
{
    ZVLiveLock lock(m_mutex);
    // This counts the entries held now. Gaps and forgotten pieces are left out, so it can be far
    // below the highest index.
    return static_cast<unsigned int>(m_pieces.size());
}

unsigned int ZVLiveStreamLayout::knownPieceCount() const { return fileCount(); }

bool ZVLiveStreamLayout::pieceCountFinal() const
{
    ZVLiveLock lock(m_mutex);
    return m_totalKnown;
}

unsigned int ZVLiveStreamLayout::pieceLen(unsigned int piece) const
{
    ZVLiveLock lock(m_mutex);
    const Pieces::index<byIndex>::type& byIdx = m_pieces.get<byIndex>();
    Pieces::index<byIndex>::type::const_iterator it = byIdx.find(piece);
    return it == byIdx.end() ? NOT_FOUND : static_cast<unsigned int>(it->m_length);
}

unsigned long long ZVLiveStreamLayout::pieceOffset(unsigned int piece) const
{
    ZVLiveLock lock(m_mutex);
    const Pieces::index<byIndex>::type& byIdx = m_pieces.get<byIndex>();
    Pieces::index<byIndex>::type::const_iterator it = byIdx.find(piece);
    if (it == byIdx.end()) {
        ZVLOG_OBJ_DEBUG(this, "index %u not found", piece);
        return NO_OFFSET;
    }
    return it->m_offset;
}

bool ZVLiveStreamLayout::havePieceInfo(unsigned int piece) const
{
    ZVLiveLock lock(m_mutex);
    return m_pieces.get<byIndex>().count(piece) != 0;
}

unsigned int ZVLiveStreamLayout::normalPieceSize() const
{
    ZVLiveLock lock(m_mutex);
    if (m_pieces.empty())
        return DEFAULT_PIECE_SIZE;
    // The average comes from the highest known piece and takes in the gaps below it: piece 9 at
    // offset 9000 with length 1000 gives 10000 / 10 = 1000.
    const ZVFileDesc& top = *m_pieces.get<byIndex>().rbegin();
    return static_cast<unsigned int>((top.m_offset + top.m_length) / (static_cast<unsigned long long>(top.m_index) + 1));
}

// Steps on from a known point at the average piece size: from index 10 at 10000, position 12500
// with an average of 1000 gives 12. pos must not lie below fromOffset, or the unsigned difference
// wraps.
unsigned int ZVLiveStreamLayout::estimateIndexFrom(unsigned int fromIndex, unsigned long long fromOffset,
                                                   unsigned long long pos) const
{
    unsigned long long normal = normalPieceSize();
    if (normal == 0)
        normal = 1;  // a stream of tiny pieces far out: never divide by zero
    return static_cast<unsigned int>((pos - fromOffset) / normal + fromIndex);
}

// Spreads the unknown pieces evenly over the gap. From index 3 at 3000 to index 7 at 7000,
// position 5000 gives 4 * 2000 / 4000 + 3 = 5. With pos inside the gap the estimate stays below
// toIndex when the gap has any indexes to share out.
unsigned int ZVLiveStreamLayout::estimateIndexBetween(unsigned int fromIndex, unsigned long long fromOffset,
                                                      unsigned int toIndex, unsigned long long toOffset,
                                                      unsigned long long pos) const
{
    const unsigned long long span = toOffset - fromOffset;
    if (span == 0)
        return fromIndex;
    const unsigned long long diff = static_cast<unsigned int>(toIndex - fromIndex);
    return static_cast<unsigned int>(diff * (pos - fromOffset) / span + fromIndex);
}

unsigned int ZVLiveStreamLayout::estimateIndex(unsigned long long pos) const
{
    if (pos == 0)
        return 0;
    ZVLiveLock lock(m_mutex);
    // With nothing known the guess rests on DEFAULT_PIECE_SIZE alone.
    if (m_pieces.empty())
        return estimateIndexFrom(0, 0, pos);
    const Pieces::index<byOffset>::type& byOff = m_pieces.get<byOffset>();
    Pieces::index<byOffset>::type::const_iterator next = byOff.upper_bound(pos);
    const ZVFileDesc* prev = nullptr;
    if (next != byOff.begin()) {
        Pieces::index<byOffset>::type::const_iterator p = next;
        --p;
        prev = &*p;
    }
    // A position inside a known piece gets its exact index; only the cases after this are guesses.
    if (prev != nullptr && prev->m_offset <= pos && pos < prev->m_offset + prev->m_length)
        return prev->m_index;
    if (prev != nullptr && next != byOff.end())
        return estimateIndexBetween(prev->m_index + 1, prev->m_offset + prev->m_length, next->m_index,
                                    next->m_offset, pos);
    if (next != byOff.end())
        return estimateIndexBetween(0, 0, next->m_index, next->m_offset, pos);
    // prev cannot be null here: the set is not empty, so without a piece before pos there is one
    // after it, and that case has already returned.
    return estimateIndexFrom(prev->m_index + 1, prev->m_offset + prev->m_length, pos);
}

// Finds the first position at or after pos that a known piece covers. With pieces over 0-99 and
// 200-299, 50 gives 50, 150 gives 200 and 300 gives NO_OFFSET.
unsigned long long ZVLiveStreamLayout::lowestOffsetFrom(unsigned long long pos) const
{
    ZVLiveLock lock(m_mutex);
    const Pieces::index<byOffset>::type& byOff = m_pieces.get<byOffset>();
    Pieces::index<byOffset>::type::const_iterator next = byOff.upper_bound(pos);
    if (next != byOff.begin()) {
        Pieces::index<byOffset>::type::const_iterator p = next;
        --p;
        if (p->m_offset <= pos && pos < p->m_offset + p->m_length)
            return pos;
    }
    return next == byOff.end() ? NO_OFFSET : next->m_offset;
}

unsigned int ZVLiveStreamLayout::lowestPieceFrom(unsigned int index) const
{
    ZVLiveLock lock(m_mutex);
    const Pieces::index<byIndex>::type& byIdx = m_pieces.get<byIndex>();
    Pieces::index<byIndex>::type::const_iterator it = byIdx.lower_bound(index);
    return it == byIdx.end() ? NOT_FOUND : it->m_index;
}

void ZVLiveStreamLayout::setLowIndex(unsigned int index)
{
    ZVLiveLock lock(m_mutex);
    m_lowIndex = index;
    // The high index follows so that it does not fall below the low one, except once the last
    // piece is fixed.
    if (index > m_highIndex && !m_lastFinal)
        m_highIndex = index;
}

unsigned int ZVLiveStreamLayout::lowIndex() const
{
    ZVLiveLock lock(m_mutex);
    return m_lowIndex;
}

void ZVLiveStreamLayout::setHighIndex(unsigned int index)
{
    ZVLiveLock lock(m_mutex);
    // The high index only ever rises, so late reports of older pieces cannot pull it back.
    if (index > m_highIndex)
        m_highIndex = index;
}

unsigned int ZVLiveStreamLayout::highIndex() const
{
    ZVLiveLock lock(m_mutex);
    return m_highIndex;
}

// Drops entries from the front of the index order but leaves m_lowIndex and the totals alone. A
// dropped piece can therefore be added again unless setLowIndex has also been raised.
void ZVLiveStreamLayout::forgetBefore(unsigned int index)
{
    ZVLiveLock lock(m_mutex);
    ZVLOG_OBJ_DEBUG(this, "forgeting pieces below %u", index);
    Pieces::index<byIndex>::type& byIdx = m_pieces.get<byIndex>();
    while (!byIdx.empty() && byIdx.begin()->m_index < index) {
        // The bit is cleared first, while the entry that holds its index still exists. Without
        // this knownPiecesFrom would go on reporting the piece.
        m_known.unset(byIdx.begin()->m_index);
        byIdx.erase(byIdx.begin());
    }
}

std::vector<unsigned int> ZVLiveStreamLayout::knownPiecesVec()
{
    ZVLiveLock lock(m_mutex);
    std::vector<unsigned int> out;
    out.reserve(m_pieces.size());
    for (const ZVFileDesc& d : m_pieces.get<byIndex>())
        out.push_back(d.m_index);
    return out;
}

// Decides whether a piece fits the table without changing it. Sizes that make offset + size wrap
// are refused along with the unknown markers. The neighbour checks keep index order and offset
// order in agreement, which the lookups by offset rely on.
bool ZVLiveStreamLayout::canAddPiece(unsigned int index, unsigned long long offset, unsigned int size) const
{
    ZVLiveLock lock(m_mutex);
    // A piece of no bytes would share its offset with the next one; live
    // pieces always carry a header, so such a report is refused as incomplete.
    if (index == NOT_FOUND || offset == NO_OFFSET || size == NOT_FOUND || size == 0 ||
        offset + size < offset) {
        ZVLOG_OBJ_DEBUG(this, "Piece information is incomplete");
        return false;
    }
    if (index < m_lowIndex) {
        ZVLOG_OBJ_DEBUG(this, "Index %u is less than lowIndex %u", index, m_lowIndex);
        return false;
    }
    if (m_lastFinal && index > m_highIndex) {
        ZVLOG_OBJ_DEBUG(this, "Index %u is greater than final highIndex %u", index, m_highIndex);
        return false;
    }
    const Pieces::index<byIndex>::type& byIdx = m_pieces.get<byIndex>();
    Pieces::index<byIndex>::type::const_iterator known = byIdx.find(index);
    if (known != byIdx.end()) {
        // Repeating a known piece with the same values is allowed, so true does not mean that the
        // piece is new; addPiece checks for that itself.
        if (known->m_offset == offset && known->m_length == size)
            return true;
        ZVLOG_OBJ_DEBUG(this, "Piece %u already added with different values", index);
        return false;
    }
    if (index == 0 && offset != 0) {
        ZVLOG_OBJ_DEBUG(this, "The first piece's offset must be 0");
        return false;
    }
    const unsigned long long end = offset + size;
    Pieces::index<byIndex>::type::const_iterator next = byIdx.upper_bound(index);
    if (next != byIdx.end()) {
        // Consecutive pieces must touch, while across a gap it is enough not to overlap. Piece 4
        // at 4000 with size 1000 needs a known piece 5 to start at 5000, but a known piece 6 may
        // start anywhere from 5000 on.
        if (next->m_index == index + 1 && end != next->m_offset) {
            ZVLOG_OBJ_DEBUG(this, "Piece would create a discontinous stream");
            return false;
        }
        if (end > next->m_offset) {
            ZVLOG_OBJ_DEBUG(this, "Piece would overlap later pieces");
            return false;
        }
    }
    Pieces::index<byIndex>::type::const_iterator prev = byIdx.lower_bound(index);
    if (prev != byIdx.begin()) {
        --prev;
        const unsigned long long prevEnd = prev->m_offset + prev->m_length;
        // index - 1 cannot wrap, because index 0 has no entry before it and never gets here.
        if (prev->m_index == index - 1 && prevEnd != offset) {
            ZVLOG_OBJ_DEBUG(this, "Piece would create a discontinous stream");
            return false;
        }
        if (prevEnd > offset) {
            ZVLOG_OBJ_DEBUG(this, "Piece would overlap earlier pieces");
            return false;
        }
    }
    return true;
}

// A refused piece is only logged, so a caller that needs the outcome must ask canAddPiece or
// havePieceInfo.
void ZVLiveStreamLayout::addPiece(unsigned int index, unsigned long long offset, unsigned int size)
{
    ZVLiveLock lock(m_mutex);
    ZVLOG_OBJ_DEBUG(this, "addPiece index %u, offset %llu, size %u", index, offset, size);
    if (!canAddPiece(index, offset, size)) {
        ZVLOG_OBJ_WARN(this, "Couldn't add piece index %u, offset %llu, size %u", index, offset, size);
        return;
    }
    if (m_pieces.get<byIndex>().count(index)) {
        ZVLOG_OBJ_DEBUG(this, "piece already exists");
        return;
    }
    // The bit is set before the insert because this step can fail; leaving here keeps the set, the
    // totals and the high index as they were.
    if (m_known.set(index) != ZV_OK) {
        // Beyond what a bit field may hold: no stream runs this long.
        ZVLOG_OBJ_WARN(this, "Couldn't add piece index %u, offset %llu, size %u", index, offset, size);
        return;
    }
    m_pieces.insert(ZVFileDesc(makePath(index), size, offset, index));
    // Pieces may arrive out of order. One at 5000 of size 1000 moves the length to 6000, and a
    // later one filling a gap before that leaves it alone.
    if (offset >= m_totalLength)
        m_totalLength = offset + size;
    m_currentSize += size;
    if (index > m_highIndex)
        setHighIndex(index);
}

// From here on totalSize() gives a real length, open queries in includesPos are bounded, and
// isComplete() can become true.
void ZVLiveStreamLayout::setTotalLength(unsigned long long length)
{
    ZVLiveLock lock(m_mutex);
    m_totalLength = length;
    m_totalKnown = true;
}

void ZVLiveStreamLayout::setLastPiece(unsigned int index)
{
    ZVLiveLock lock(m_mutex);
    setHighIndex(index);
    // Once set, canAddPiece refuses any index above the high index and setLowIndex stops raising
    // it.
    m_lastFinal = true;
}

bool ZVLiveStreamLayout::lastPieceKnown() const
{
    ZVLiveLock lock(m_mutex);
    return m_lastFinal;
}

// Fills the caller's field at its present size, with bit i standing for piece start + i. Bits for
// unknown pieces are cleared, so old contents do not survive.
void ZVLiveStreamLayout::knownPiecesFrom(unsigned int start, ZVBitField* bits) const
{
    ZVLiveLock lock(m_mutex);
    for (unsigned int i = 0; i < bits->m_size; ++i) {
        // The sum needs 64 bits: start 4294967290 plus 10 would wrap to 4 and report piece 4
        // instead.
        const unsigned long long idx = static_cast<unsigned long long>(start) + i;
        if (idx < m_known.m_size && m_known.isSet(static_cast<unsigned int>(idx)))
            bits->set(i);
        else
            bits->unset(i);
    }
}

// Spreads the files over two levels of folders taken from the middle hex digits. Index 74565 is
// 00012345 in hex and becomes 01/23/74565.bin under the hash folder. The top two digits are left
// out of the folders, but the full number in the name keeps files apart.
fs::wpath ZVLiveStreamLayout::makePath(unsigned int index) const
{
    char h[16];
    std::snprintf(h, sizeof(h), "%08X", index);
    char name[24];
    std::snprintf(name, sizeof(name), "%u.bin", index);
    const std::string hs(h);
    fs::wpath p(m_hexDir);
    p /= fs::wpath(hs.substr(2, 2));
    p /= fs::wpath(hs.substr(4, 2));
    p /= fs::wpath(std::string(name));
    return p;
}

// Uses the same folder scheme as makePath, joined with forward slashes; a change to one needs the
// same change in the other.
std::string ZVLiveStreamLayout::makeUrlSuffix(unsigned int index) const
{
    char h[16];
    std::snprintf(h, sizeof(h), "%08X", index);
    const std::string hs(h);
    return m_hashHex + "/" + hs.substr(2, 2) + "/" + hs.substr(4, 2) + "/" + std::to_string(index) + ".bin";
}

void ZVLiveStreamLayout::serialize(const fs::wpath& path)
{
    ZVLiveLock lock(m_mutex);
    // Opening truncates the file, so each save replaces the last one.
    std::ofstream out(path.string().c_str(), std::ios::binary | std::ios::trunc);
    if (!out) {
        ZVLOG_OBJ_ERROR(this, "could not open layout save file %s", path.string().c_str());
        return;
    }
    // Only index, offset and length are written. Paths are rebuilt by addPiece on loading, but a
    // total set by setTotalLength, the low index and the final flag are not saved.
    for (const ZVFileDesc& d : m_pieces.get<byIndex>())
        out << d.m_index << ' ' << d.m_offset << ' ' << d.m_length << '\n';
}

namespace {

// Reads one unsigned decimal number of at most max at pos; false when there
// is none (or it is too large), leaving pos where reading stopped.
bool readNumber(const std::string& s, size_t& pos, unsigned long long max, unsigned long long* out)
{
    // Newlines are skipped like spaces, so the reader sees a run of numbers in threes rather than
    // separate lines.
    while (pos < s.size() && ZVUtil_isspace(s[pos]))
        ++pos;
    const size_t run = ZVUtil_digitRun(s, pos);
    uint64_t v = 0;
    if (!ZVUtil_parseDecimal(s.data() + pos, run, &v) || v > max)
        return false;
    pos += run;
    *out = v;
    return true;
}

}  // namespace

void ZVLiveStreamLayout::deserialize(const fs::wpath& path)
{
    std::ifstream in(path.string().c_str(), std::ios::binary);
    if (!in)
        return;
    std::string text;
    char buf[65536];
    // The limit is tested before each read, so the text can pass it by up to one buffer.
    while (in && text.size() < ZV_LAYOUT_FILE_MAX) {
        in.read(buf, sizeof(buf));
        // The last read is usually short and ends the loop, so gcount() tells how many of its
        // bytes are real.
        text.append(buf, static_cast<size_t>(in.gcount()));
    }
    size_t pos = 0;
    // Stops at the first entry that is malformed or cut off and keeps those before it. If a save
    // broke off inside the size 4096, leaving 40, the missing line end keeps 40 from being taken
    // as the size.
    for (;;) {
        unsigned long long index;
        unsigned long long offset;
        unsigned long long size;
        if (!readNumber(text, pos, 0xFFFFFFFFULL, &index) || !readNumber(text, pos, ~0ULL, &offset) ||
            !readNumber(text, pos, 0xFFFFFFFFULL, &size))
            return;
        // An entry counts only once its line is ended.
        if (pos >= text.size() || !ZVUtil_isspace(text[pos]))
            return;
        // Entries meet the same checks as live reports, so one that conflicts with the table is
        // logged and skipped while loading goes on.
        addPiece(static_cast<unsigned int>(index), offset, static_cast<unsigned int>(size));
    }
}
