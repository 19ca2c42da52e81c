#pragma once

#include <QStyledItemDelegate>

class QListWidget;

// Shows the lines of a list wrapped to its width: at blanks where it can, inside a long word
// (a URL, a path) where it must, so that no line needs a horizontal scroll bar and a long
// line, the one that says why an upgrade stopped, is seen whole. A line's height is worked
// out once when it is added, and again only when the width changes: a list of thousands of
// lines lays out as cheaply as one whose lines all have one height.
class CWrappedLines final : public QStyledItemDelegate
{
    Q_OBJECT

public:
    // Becomes the list's delegate, and its only way to add lines.
    explicit CWrappedLines(QListWidget *list);
    Q_DISABLE_COPY(CWrappedLines)

    // Adds lines at the end of the list.
    void Append(const QStringList &lines);

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    int TextMargin() const;
    // The width a line's text wraps in.
    int TextWidth() const;
    QSize Hint(const QString &text, int width) const;
    // Works the lines' heights out anew for the list's present width.
    void Rewrap();

    QListWidget *m_list = nullptr;
    // Kept apart from the list: while the list is being destroyed its viewport still gets
    // events, and the list's own functions may no longer be called.
    QWidget *m_viewport = nullptr;
    int m_width = -1; // the text width the lines' heights are for
    bool m_rewrapPending = false;
};
