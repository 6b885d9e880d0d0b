/*
 * Draws a placeholder pane as a translucent rounded card with its title in upper case, and counts
 * refreshes: each refresh() raises the count read by refreshCount() and emits refreshed(). The
 * action variant turns performPrimaryAction() into the primaryActionPerformed() signal.
 */
#include "app/PlaceholderPane.h"

#include "ui/Labels.h"
#include "ui/Theme.h"

#include <QPainter>
#include <QPainterPath>

PlaceholderPane::PlaceholderPane(const QString& title, QWidget* parent)
    : QWidget(parent)
    , m_title(title)
{
    setObjectName(QStringLiteral("pane:") + title);
    setAccessibleName(title);
}

void PlaceholderPane::refresh()
{
    ++m_refreshes;
    Q_EMIT refreshed();
}

void PlaceholderPane::paintEvent(QPaintEvent*)
{
    // A translucent card with the pane's title, over the animated background.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The card is inset 14.5 at the sides and bottom and 8.5 at the top. The half pixel puts the
    // 1-pixel border on pixel centres. A pane 29 or fewer pixels wide, or 23 or fewer high, gets
    // no card.
    const QRectF card = QRectF(rect()).adjusted(14.5, 8.5, -14.5, -14.5);
    if (card.width() <= 0 || card.height() <= 0)
        return;
    QPainterPath path;
    path.addRoundedRect(card, 12, 12);
    p.fillPath(path, Theme::withAlpha(Theme::card(), 0.72));
    p.setPen(QPen(Theme::cardBorder(), 1));
    p.drawPath(path);
    p.setPen(Theme::textMuted());
    p.setFont(Theme::font(9.5, QFont::ExtraBold));
    p.drawText(card.adjusted(16, 14, -16, -14), Qt::AlignLeft | Qt::AlignTop, Labels::upper(m_title));
}

void PlaceholderActionPane::performPrimaryAction() { Q_EMIT primaryActionPerformed(); }
