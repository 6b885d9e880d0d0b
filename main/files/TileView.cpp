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

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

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
    // One left-to-right run, as every view shows a name (L10n::isolated):
    // "007 - أغنية" keeps its number first, at the left, in either direction.
    const QString name = elidedName(item.name, nm, nameRect.width());
    p->drawText(nameRect, Qt::AlignHCenter | Qt::AlignTop, L10n::isolated(name));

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
    // Every candidate is measured whole, as the tile draws it: pieces
    // measured apart do not add up to the whole once a script of its own
    // (Arabic, Hebrew) shapes its run and the ellipsis beside it, and a name
    // drawn wider than its room loses both ends.
    const auto fits = [&](const QString& text) { return metrics.horizontalAdvance(L10n::isolated(text)) <= width; };
    if (fits(name))
        return name;
    static const QRegularExpression numbered(QStringLiteral("^\\d+\\s*[-\u2013\u2014._]?\\s*"));
    const QRegularExpressionMatch number = numbered.match(name);
    const qsizetype restFrom = number.hasMatch() ? number.capturedEnd() : 0;
    const QString ellipsis(QChar(0x2026));
    // Character boundaries of the name: 0, then where each character ends.
    std::vector<qsizetype> bounds{0};
    for (qsizetype end : Graphemes::ends(name))
        bounds.push_back(end);
    const qsizetype characters = qsizetype(bounds.size()) - 1;
    // The largest n in [0, most] for which `keep(n)` fits, by halving (what a
    // text needs grows with the characters it keeps); -1 when not even 0 does.
    const auto largest = [&](qsizetype most, const std::function<QString(qsizetype)>& keep) {
        if (!fits(keep(0)))
            return qsizetype(-1);
        qsizetype lo = 0, hi = most;
        while (lo < hi) {
            const qsizetype mid = (lo + hi + 1) / 2;
            if (fits(keep(mid)))
                lo = mid;
            else
                hi = mid - 1;
        }
        return lo;
    };
    if (restFrom > 0 && restFrom < name.size()) {
        // The number whole, an ellipsis, and the longest end of the rest.
        const auto restStart = std::lower_bound(bounds.begin(), bounds.end(), restFrom);
        const qsizetype restCharacters = characters - qsizetype(restStart - bounds.begin());
        const auto withTail = [&](qsizetype n) {
            return name.left(restFrom) + ellipsis + name.mid(bounds[std::size_t(characters - n)]);
        };
        const qsizetype tail = largest(restCharacters - 1, withTail);
        if (tail > 0)
            return withTail(tail);
    }
    // No number, or no room beside it: cut in the middle, the beginning
    // keeping the odd character.
    const auto middle = [&](qsizetype n) {
        const qsizetype head = (n + 1) / 2, tail = n / 2;
        return name.left(bounds[std::size_t(head)]) + ellipsis + name.mid(bounds[std::size_t(characters - tail)]);
    };
    const qsizetype kept = largest(characters - 1, middle);
    return kept < 0 ? QString() : middle(kept);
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
