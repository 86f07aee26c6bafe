#include "QtUrlTextView.h"

#include <QAbstractTextDocumentLayout>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

#include "QtPainter.h"
#include "RowList.h"

namespace ui {

QtUrlTextView::QtUrlTextView(QWidget* parent) : QTextBrowser(parent), m_view(m_text, *this)
{
    setReadOnly(true);
    // The browser must not follow links itself, since clicks on them are m_view's to handle.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setUndoRedoEnabled(false);
    // Without tracking, moves arrive only while a button is down, and the cursor would not change
    // on hovering.
    viewport()->setMouseTracking(true);
}

void QtUrlTextView::setLinkedText(const LinkedText& text)
{
    m_text = text;
    // The index tables between the text's bytes and the document's units.
    const std::string& s = m_text.text();
    // One entry more than there are bytes, so that a range ending at the text's end can be
    // converted. For "a", "é" and an emoji (1, 2 and 4 bytes) this table becomes 0 1 1 2 2 2 2 4,
    // and the other 0 1 3 3 7.
    m_byteToDoc.assign(s.size() + 1, 0);
    m_docToByte.clear();
    int doc = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the length: 110 means 2 bytes, 1110 means 3 and 11110
        // means 4. Other bytes count as 1, so the loop always advances.
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        // A character of four bytes takes a surrogate pair in a QString.
        const int units = len == 4 ? 2 : 1;
        for (std::size_t k = 0; k < len && i + k < s.size(); ++k)
            m_byteToDoc[i + k] = doc;
        for (int u = 0; u < units; ++u)
            m_docToByte.push_back(i);
        doc += units;
        i += len;
    }
    m_byteToDoc[s.size()] = doc;
    m_docToByte.push_back(s.size());
    // Replaces the document along with its formats, so the colours have to follow it.
    setPlainText(QString::fromStdString(s));
    applyColors();
}

int QtUrlTextView::toDocument(std::size_t byteIndex) const
{
    return byteIndex < m_byteToDoc.size() ? m_byteToDoc[byteIndex] : m_byteToDoc.empty() ? 0 : m_byteToDoc.back();
}

std::size_t QtUrlTextView::toByte(int documentIndex) const
{
    if (documentIndex < 0 || m_docToByte.empty())
        return 0;
    return static_cast<std::size_t>(documentIndex) < m_docToByte.size() ? m_docToByte[documentIndex] : m_docToByte.back();
}

void QtUrlTextView::applyColors()
{
    for (const LinkedText::Run& run : m_text.runs()) {
        QTextCursor c(document());
        c.setPosition(toDocument(run.range.location));
        c.setPosition(toDocument(run.range.end()), QTextCursor::KeepAnchor);
        QTextCharFormat f;
        f.setForeground(QtPainter::toQt(run.color));
        f.setFontUnderline(run.underlined);
        // Merged rather than set, so that only the colour and the underline change.
        c.mergeCharFormat(f);
    }
}

Rect QtUrlTextView::visibleRect() const
{
    return Rect(horizontalScrollBar()->value(), verticalScrollBar()->value(), viewport()->width(),
                viewport()->height());
}

bool QtUrlTextView::characterIndexAt(const Point& p, std::size_t& index) const
{
    if (m_text.text().empty())
        return false;
    // A fuzzy hit finds the nearest position, so success does not mean that the point lies on a
    // character.
    const int pos = document()->documentLayout()->hitTest(QPointF(p.x, p.y), Qt::FuzzyHit);
    if (pos < 0)
        return false;
    index = toByte(pos);
    return true;
}

std::vector<Rect> QtUrlTextView::lineRectsForRange(const Range& r) const
{
    // In document coordinates: one rectangle per line the range covers.
    std::vector<Rect> out;
    const int first = toDocument(r.location), last = toDocument(r.end());
    for (QTextBlock b = document()->findBlock(first); b.isValid() && b.position() < last; b = b.next()) {
        const QTextLayout* layout = b.layout();
        const QPointF origin = document()->documentLayout()->blockBoundingRect(b).topLeft();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const int lineStart = b.position() + line.textStart();
            const int lineEnd = lineStart + line.textLength();
            // The part of the range on this line: for a range of 5 to 30, a line from 10 to 20
            // gives 10 to 20. Lines outside the range come out empty and are skipped.
            const int from = std::max(first, lineStart), to = std::min(last, lineEnd);
            if (from >= to)
                continue;
            // cursorToX() counts from the start of the block, not of the document.
            const double x0 = line.cursorToX(from - b.position()), x1 = line.cursorToX(to - b.position());
            out.push_back(Rect(origin.x() + x0, origin.y() + line.y(), x1 - x0, line.height()));
        }
    }
    return out;
}

Range QtUrlTextView::characterRangeInRect(const Rect& v) const
{
    QAbstractTextDocumentLayout* l = document()->documentLayout();
    int a = l->hitTest(QPointF(v.x, v.y), Qt::FuzzyHit);
    int b = l->hitTest(QPointF(v.x + v.width, v.y + v.height), Qt::FuzzyHit);
    if (a < 0)
        a = 0;
    if (b < 0)
        b = document()->characterCount();
    // The 1 takes in the character at the lower right corner, and the next line cuts the end to
    // the text: in 10 bytes, hits at 0 and 10 give 11, then a range of 10. The max keeps the
    // length from going below zero.
    const std::size_t from = toByte(a), to = std::max(from, toByte(b) + 1);
    return Range(from, std::min(to, m_text.text().size()) - from);
}

std::vector<Rect> QtUrlTextView::cursorRects() const
{
    return m_view.resetCursorRects(visibleRect());
}

void QtUrlTextView::updateCursor(const QPoint& p)
{
    const std::vector<Rect> rects = cursorRects();
    // The rectangles are in document coordinates: y 30 in a view scrolled by 400 is 430 there.
    const Point doc(p.x() + horizontalScrollBar()->value(), p.y() + verticalScrollBar()->value());
    viewport()->setCursor(mouseInRects(doc, rects.data(), static_cast<int>(rects.size()), true) ? Qt::PointingHandCursor
                                                                                                 : Qt::IBeamCursor);
}

void QtUrlTextView::mousePressEvent(QMouseEvent* e)
{
    const QPoint p = e->position().toPoint();
    const Point doc(p.x() + horizontalScrollBar()->value(), p.y() + verticalScrollBar()->value());
    // When m_view takes the press, the browser does not see it and starts no selection.
    if (!m_view.mouseDown(doc)) {
        QTextBrowser::mousePressEvent(e);
        return;
    }
    applyColors();
}

void QtUrlTextView::mouseMoveEvent(QMouseEvent* e)
{
    const QPoint p = e->position().toPoint();
    // While m_view is tracking, moves go to it alone and the cursor stays as it is.
    if (m_view.tracking()) {
        m_view.mouseDragged(Point(p.x() + horizontalScrollBar()->value(), p.y() + verticalScrollBar()->value()));
        applyColors();
        return;
    }
    updateCursor(p);
    QTextBrowser::mouseMoveEvent(e);
}

void QtUrlTextView::mouseReleaseEvent(QMouseEvent* e)
{
    const QPoint p = e->position().toPoint();
    // The release goes to m_view while it is tracking, otherwise to the browser, which can then
    // end a selection it began.
    if (m_view.tracking()) {
        m_view.mouseUp(Point(p.x() + horizontalScrollBar()->value(), p.y() + verticalScrollBar()->value()));
        applyColors();
        return;
    }
    QTextBrowser::mouseReleaseEvent(e);
}

} // namespace ui
