#include "app/CWrappedLines.h"

#include <QApplication>
#include <QEvent>
#include <QListWidget>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QTextLayout>
#include <QTimer>
#include <QtMath>

namespace {

// Blank above and below a line's text, so that wrapped lines do not run into each other.
constexpr int kVerticalMargin = 1;

// Lays text out in lines of at most width pixels; returns its size.
QSizeF LayOut(QTextLayout &layout, int width)
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal height = 0;
    qreal widest = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(qMax(1, width));
        line.setPosition(QPointF(0, height));
        height += line.height();
        widest = qMax(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return {widest, height};
}

} // namespace

CWrappedLines::CWrappedLines(QListWidget *list)
    : QStyledItemDelegate(list), m_list(list), m_viewport(list->viewport())
{
    list->setItemDelegate(this);
    list->setUniformItemSizes(false);
    list->setWordWrap(true);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_viewport->installEventFilter(this);
}

void CWrappedLines::Append(const QStringList &lines)
{
    const int first = m_list->count();
    m_list->addItems(lines);
    m_width = TextWidth();
    // The heights are set where the list's layout, which is done later, finds them; the
    // list needs no word of each one.
    const QSignalBlocker quiet(m_list->model());
    for (int row = first; row < m_list->count(); ++row) {
        QListWidgetItem *item = m_list->item(row);
        item->setSizeHint(Hint(item->text(), m_width));
    }
}

int CWrappedLines::TextMargin() const
{
    // As the style sets a line's text off from the item's edges.
    return m_list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_list) + 1;
}

int CWrappedLines::TextWidth() const
{
    return m_list->viewport()->width() - 2 * TextMargin();
}

QSize CWrappedLines::Hint(const QString &text, int width) const
{
    QTextLayout layout(text, m_list->font());
    const QSizeF size = LayOut(layout, width);
    return {qCeil(size.width()) + 2 * TextMargin(), qCeil(size.height()) + 2 * kVerticalMargin};
}

QSize CWrappedLines::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    Q_UNUSED(option)
    const QVariant hint = index.data(Qt::SizeHintRole);
    if (hint.isValid())
        return hint.toSize();
    // A line that was not added through Append.
    return Hint(index.data(Qt::DisplayRole).toString(), TextWidth());
}

void CWrappedLines::paint(QPainter *painter, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const
{
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const QString text = item.text;
    item.text.clear();
    const QWidget *widget = item.widget;
    QStyle *style = widget != nullptr ? widget->style() : QApplication::style();
    // Background, selection and focus as the style draws them; the text is laid out here.
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

    const int margin = TextMargin();
    const QRect rect = option.rect.adjusted(margin, kVerticalMargin, -margin, -kVerticalMargin);
    QTextLayout layout(text, item.font);
    LayOut(layout, rect.width());
    QPalette::ColorGroup group = QPalette::Disabled;
    if (item.state.testFlag(QStyle::State_Enabled))
        group = item.state.testFlag(QStyle::State_Active) ? QPalette::Active : QPalette::Inactive;
    const QPalette::ColorRole role =
        item.state.testFlag(QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text;
    painter->save();
    painter->setClipRect(option.rect);
    painter->setPen(item.palette.color(group, role));
    layout.draw(painter, rect.topLeft());
    painter->restore();
}

bool CWrappedLines::eventFilter(QObject *watched, QEvent *event)
{
    // The width changes when the window does, and when the vertical scroll bar comes or goes;
    // the heights follow once the list has settled.
    if (watched == m_viewport && event->type() == QEvent::Resize && TextWidth() != m_width &&
        !m_rewrapPending) {
        m_rewrapPending = true;
        QTimer::singleShot(0, this, &CWrappedLines::Rewrap);
    }
    return QStyledItemDelegate::eventFilter(watched, event);
}

void CWrappedLines::Rewrap()
{
    m_rewrapPending = false;
    const int width = TextWidth();
    if (width == m_width)
        return;
    m_width = width;
    {
        const QSignalBlocker quiet(m_list->model());
        for (int row = 0; row < m_list->count(); ++row) {
            QListWidgetItem *item = m_list->item(row);
            item->setSizeHint(Hint(item->text(), width));
        }
    }
    m_list->doItemsLayout();
    if (QListWidgetItem *current = m_list->currentItem())
        m_list->scrollToItem(current);
}
