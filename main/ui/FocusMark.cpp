/*
 * Draws the keyboard's mark on a scrolling list: a transparent overlay child covers the list,
 * filters the list's events, shows itself on a keyboard focus-in and hides on focus-out. On item
 * views it also repaints when the current item, the model's rows or the column widths change, and
 * outlines the current row clipped to the viewport. Cells removes the style's per-cell focus box
 * so only this mark shows. install() swaps in Cells for a plain delegate and creates the overlay
 * once, found again later by its object name, which isShown() also uses.
 */
#include "ui/FocusMark.h"

#include "ui/FocusFollow.h"
#include "ui/Theme.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QEvent>
#include <QFocusEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollBar>
#include <QTableView>

#include <typeinfo>

namespace {

// The object name by which install() and isShown() find the overlay among the list's direct
// children.
constexpr const char* overlayName = "focusMark";

class Overlay : public QWidget {
public:
    // The overlay is a child of the list itself, so it covers the frame and scroll bars as well as
    // the viewport.
    Overlay(QAbstractScrollArea* list, qreal radius)
        : QWidget(list)
        , m_list(list)
        , m_radius(radius)
    {
        setObjectName(QLatin1String(overlayName));
        // Clicks pass through to the list underneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        hide();
        list->installEventFilter(this);
        // Scrolling moves the current row under the overlay, so the outline must be painted again.
        for (QScrollBar* bar : { list->verticalScrollBar(), list->horizontalScrollBar() })
            connect(bar, &QScrollBar::valueChanged, this, [this] { update(); });
        if (auto* view = qobject_cast<QAbstractItemView*>(list))
            watch(view);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        // Events of objects other than the list are passed to QWidget's own filter.
        if (watched != m_list)
            return QWidget::eventFilter(watched, e);
        switch (e->type()) {
        case QEvent::FocusIn:
            // A click gives the focus without the mark, as on every control;
            // a menu closing gives it back as the menu found it.
            if (Theme::showsFocusRing(static_cast<QFocusEvent*>(e)->reason(), m_markedBeforeMenu)) {
                // The geometry is set again on every show, and raising keeps the overlay above the
                // list's own children.
                setGeometry(m_list->rect());
                raise();
                show();
            }
            break;
        case QEvent::FocusOut:
            // Read before hide(), so it records whether the mark showed when the focus left; the
            // next FocusIn passes it to Theme::showsFocusRing.
            m_markedBeforeMenu = isVisible();
            hide();
            break;
        case QEvent::Resize:
            setGeometry(m_list->rect());
            break;
        case QEvent::ChildAdded:
            // The list's own parts (a new scroll bar) stay below the mark.
            if (isVisible())
                raise();
            break;
        default:
            break;
        }
        // Nothing is consumed; the list sees every event as usual.
        return QWidget::eventFilter(watched, e);
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(Qt::NoBrush);
        if (const QRectF row = currentRow(); !row.isEmpty()) {
            p.setPen(QPen(Theme::withAlpha(Theme::accent(), 0.55), 1));
            // Inset 1.5 px sideways to sit inside the list's outline; the 0.5 px offsets put the 1
            // px pen on pixel centres.
            p.drawRoundedRect(row.adjusted(1.5, 0.5, -1.5, -0.5), 4, 4);
        }
        p.setPen(QPen(Theme::accent(), 1.5));
        // 0.75 is half the 1.5 px pen, so the whole stroke lies inside the overlay.
        const QRectF r = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
        p.drawRoundedRect(r, m_radius, m_radius);
    }

private:
    // These connections go to the selection model and model present now; a model set later is not
    // watched.
    void watch(QAbstractItemView* view)
    {
        const auto repaint = [this] { update(); };
        if (view->selectionModel())
            connect(view->selectionModel(), &QItemSelectionModel::currentChanged, this, repaint);
        if (QAbstractItemModel* model = view->model()) {
            connect(model, &QAbstractItemModel::modelReset, this, repaint);
            connect(model, &QAbstractItemModel::layoutChanged, this, repaint);
            connect(model, &QAbstractItemModel::rowsInserted, this, repaint);
            connect(model, &QAbstractItemModel::rowsRemoved, this, repaint);
        }
        if (auto* table = qobject_cast<QTableView*>(view))
            connect(table->horizontalHeader(), &QHeaderView::sectionResized, this, repaint);
    }

    // The current row of a table across the list's window, in this overlay's
    // coordinates, cut to the part of the window the rows show in.
    QRectF currentRow() const
    {
        auto* view = qobject_cast<QAbstractItemView*>(m_list.data());
        if (!view)
            return {};
        const QWidget* port = view->viewport();
        // FocusFollow::currentRow gives view coordinates, which are the overlay's own, since it
        // covers list->rect(); the intersection drops whatever falls outside the viewport, such as
        // a header.
        return QRectF(FocusFollow::currentRow(view) & QRect(port->mapTo(view, QPoint(0, 0)), port->size()));
    }

    QPointer<QAbstractScrollArea> m_list;
    bool m_markedBeforeMenu = false; // the mark showed when the list last lost the focus
    qreal m_radius;
};

} // namespace

namespace FocusMark {

void Cells::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    // Cleared after the base fills the option, so the style draws no focus box on the current
    // cell.
    option->state &= ~QStyle::State_HasFocus;
}

void install(QAbstractScrollArea* list, qreal radius)
{
    // An overlay already there means the list is marked; nothing more is done.
    if (!list || list->findChild<QWidget*>(QLatin1String(overlayName), Qt::FindDirectChildrenOnly))
        return;
    if (auto* view = qobject_cast<QAbstractItemView*>(list)) {
        QAbstractItemDelegate* cells = view->itemDelegate();
        // Only an exact QStyledItemDelegate is replaced; a derived delegate keeps its own drawing.
        // The old one is deleted only when the view is its parent.
        if (cells && typeid(*cells) == typeid(QStyledItemDelegate)) {
            view->setItemDelegate(new Cells(view));
            if (cells->parent() == view)
                cells->deleteLater();
        }
    }
    // The overlay is parented to the list and lives as long as the list does.
    new Overlay(list, radius);
}

bool isShown(const QWidget* list)
{
    const auto* overlay = list ? list->findChild<QWidget*>(QLatin1String(overlayName), Qt::FindDirectChildrenOnly) : nullptr;
    // Both are needed: the overlay shows and the list holds the focus now.
    return overlay && overlay->isVisible() && list->hasFocus();
}

} // namespace FocusMark
