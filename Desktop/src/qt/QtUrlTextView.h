#pragma once

#include <QTextBrowser>
#include <memory>

#include "TextLayout.h"
#include "URLTextView.h"

namespace ui {

// A URLTextView on a read-only text view: the text is plain, the link runs
// are coloured and underlined from the LinkedText, and presses go to the
// URLTextView, which opens a link released on it.
class QtUrlTextView : public QTextBrowser, private TextLayout {
    Q_OBJECT
public:
    explicit QtUrlTextView(QWidget* parent = nullptr);
    void setLinkedText(const LinkedText& text);
    const LinkedText& linkedText() const { return m_text; }
    // The rectangles that show the pointing hand now.
    std::vector<Rect> cursorRects() const;

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    bool characterIndexAt(const Point& p, std::size_t& index) const override;
    std::vector<Rect> lineRectsForRange(const Range& r) const override;
    Range characterRangeInRect(const Rect& visible) const override;
    void applyColors();
    void updateCursor(const QPoint& p);
    Rect visibleRect() const;
    // Characters of the text are bytes of its UTF-8; the document counts UTF-16 units.
    int toDocument(std::size_t byteIndex) const;
    std::size_t toByte(int documentIndex) const;

    LinkedText m_text;
    URLTextView m_view;
    std::vector<int> m_byteToDoc;
    std::vector<std::size_t> m_docToByte;
};

} // namespace ui
