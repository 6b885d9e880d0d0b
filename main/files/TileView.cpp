#include "files/TileView.h"

#include "files/KeyedCollectionView.h"

#include "platform/Graphemes.h"
#include "platform/L10n.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QToolTip>

#include <cmath>

TileView::TileView(QObject* parent) : QStyledItemDelegate(parent) {}

TileItem TileView::itemFor(const QModelIndex& index)
{
    TileItem item;
    const QVariant entry = index.data(entryRole);
    if (entry.canConvert<Library::Entry>())
        item.apply(entry.value<Library::Entry>(), index.data(thumbnailRole).value<QImage>());
    return item;
}

void TileView::paintCard(QPainter* p, const QRectF& rect, const TileItem& item, bool selected, bool hovered,
                         bool focused)
{
    p->save();
    p->setRenderHint(QPainter::Antialiasing, true);
    p->setRenderHint(QPainter::SmoothPixmapTransform, true);

    QPainterPath card;
    card.addRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    p->fillPath(card, Theme::card());
    if (hovered && !selected)
        p->fillPath(card, Theme::white(0.035));
    p->strokePath(card, selected ? QPen(Theme::accent(), 1.5) : QPen(Theme::cardBorder(), 1));
    if (focused) {
        // The focus ring stands 3 inside the edge, apart from the selection's outline.
        QPainterPath ring;
        ring.addRoundedRect(rect.adjusted(3.5, 3.5, -3.5, -3.5), 9.5, 9.5);
        p->strokePath(ring, QPen(Theme::withAlpha(Theme::accent(), 0.85), 2));
    }

    // The picture: a square 0.46 of the width, 14 below the top, centred.
    const qreal side = std::round(rect.width() * 0.46);
    const QRectF art(rect.center().x() - side / 2, rect.top() + 14, side, side);
    if (!item.picture.isNull()) {
        // A cover fills the square; a wider picture (a video's frame) may use
        // the tile's width, 8 in from each side, at the square's height.
        const QRectF band(rect.left() + 8, art.top(), std::max(rect.width() - 16, side), side);
        QSizeF fit = QSizeF(item.picture.size());
        fit.scale(band.size(), Qt::KeepAspectRatio);
        const QRectF target(art.center().x() - fit.width() / 2, art.center().y() - fit.height() / 2, fit.width(),
                            fit.height());
        QPainterPath clip;
        clip.addRoundedRect(target, 7, 7);
        p->save();
        p->setClipPath(clip);
        p->drawImage(target, item.picture);
        p->restore();
    } else if (!item.symbol.isEmpty()) {
        const QColor tint = item.tint == TileItem::Tint::accent ? Theme::accent() : Theme::textMuted();
        const Symbols::Name name
            = item.symbol == QLatin1String("folder.fill") ? Symbols::Name::folderFill : Symbols::Name::musicNote;
        Symbols::paint(*p, name, art, item.symbolPoints, tint);
    }

    // The name, 11 below the picture, 8 in from the sides, cut in the middle.
    const QFont nameFont = Theme::font(11.5, QFont::Medium);
    const QFontMetricsF nm(nameFont);
    const QRectF nameRect(rect.left() + 8, art.bottom() + 11, rect.width() - 16, nm.height());
    p->setFont(nameFont);
    p->setPen(Theme::textPrimary());
    p->drawText(nameRect, Qt::AlignHCenter | Qt::AlignTop, L10n::isolated(elidedName(item.name, nm, nameRect.width())));

    // The detail line, its bottom 10 above the card's, 6 in from the sides.
    const QRectF line(rect.left() + 6, rect.bottom() - 10 - 14, rect.width() - 12, 14);
    if (!item.marks.isEmpty()) {
        const QFont bold = Theme::font(10, QFont::Bold);
        const QFont regular = Theme::font(10);
        qreal width = 0;
        for (const TileItem::Mark& m : item.marks)
            width += QFontMetricsF(m.present ? bold : regular).horizontalAdvance(m.symbol);
        qreal x = line.center().x() - width / 2;
        for (const TileItem::Mark& m : item.marks) {
            const QFont& f = m.present ? bold : regular;
            const qreal w = QFontMetricsF(f).horizontalAdvance(m.symbol);
            p->setFont(f);
            p->setPen(m.present ? Theme::ok() : Theme::white(0.12));
            p->drawText(QRectF(x, line.top(), w, line.height()), Qt::AlignCenter, m.symbol);
            x += w;
        }
    } else {
        const QFont mono = Theme::mono(9);
        p->setFont(mono);
        p->setPen(Theme::textMuted());
        // "2 items" keeps its number first in a right-to-left window too.
        p->drawText(line, Qt::AlignCenter,
                    L10n::ltr(QFontMetricsF(mono).elidedText(item.detail, Qt::ElideRight, line.width())));
    }
    p->restore();
}

QString TileView::elidedName(const QString& name, const QFontMetricsF& metrics, qreal width)
{
    if (metrics.horizontalAdvance(name) <= width)
        return name;
    static const QRegularExpression numbered(QStringLiteral("^\\d+\\s*[-\u2013\u2014._]?\\s*"));
    const QRegularExpressionMatch number = numbered.match(name);
    const qsizetype restFrom = number.hasMatch() ? number.capturedEnd() : 0;
    const QString ellipsis(QChar(0x2026));
    const qreal room = width - metrics.horizontalAdvance(name.left(restFrom)) - metrics.horizontalAdvance(ellipsis);
    if (restFrom == 0 || restFrom >= name.size() || room <= 0)
        return metrics.elidedText(name, Qt::ElideMiddle, width);
    // The longest end of the rest that fits, cut between characters.
    const QString rest = name.mid(restFrom);
    qsizetype tailFrom = rest.size();
    const std::vector<qsizetype> ends = Graphemes::ends(rest);
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
        // Each candidate starts where a character ends (or at the very start).
        const qsizetype from = std::next(it) == ends.rend() ? 0 : *std::next(it);
        if (metrics.horizontalAdvance(rest.mid(from)) > room)
            break;
        tailFrom = from;
    }
    if (tailFrom >= rest.size())
        return metrics.elidedText(name, Qt::ElideMiddle, width);
    return name.left(restFrom) + ellipsis + rest.mid(tailFrom);
}

void TileView::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto* grid = qobject_cast<const KeyedCollectionView*>(option.widget);
    const bool focused = (option.state & QStyle::State_HasFocus) && grid && grid->showsFocusRing()
        && grid->currentIndex() == index;
    paintCard(painter, QRectF(option.rect), itemFor(index), option.state & QStyle::State_Selected,
              option.state & QStyle::State_MouseOver, focused);
}

void TileView::setItemSize(QSize size)
{
    if (size == itemSize)
        return;
    itemSize = size;
    Q_EMIT sizeHintChanged(QModelIndex());
}

QSize TileView::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return itemSize; }

bool TileView::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                         const QModelIndex& index)
{
    if (event && event->type() == QEvent::ToolTip && index.isValid()) {
        QToolTip::showText(event->globalPos(), itemFor(index).toolTip, view);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}
