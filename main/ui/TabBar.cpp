#include "ui/TabBar.h"

#include "ui/CardView.h"
#include "ui/FlippedView.h"
#include "ui/SideScroll.h"
#include "ui/TabButton.h"
#include "ui/Theme.h"

#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <tuple>
#include <utility>

namespace {

// A horizontal gradient from the bar's tint to transparent, opaque on the
// side that faces the edge of the card. Never takes clicks: the tabs under it
// stay clickable.
class EdgeFade : public QWidget {
public:
    // `leading`: the fade at the strip's start (the left end, or the right end
    // right to left). The side it is opaque on, and the way its chevron
    // points, follow the edge of the card it stands at when it is drawn.
    EdgeFade(bool leading, QWidget* parent)
        : QWidget(parent)
        , leading_(leading)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }

protected:
    // The opaque side faces the card's edge, and the chevron points out: the
    // side is read from where the fade stands, not from a direction that a
    // widget between it and the window may hold differently.
    bool opaqueLeft() const
    {
        if (const QWidget* card = parentWidget())
            return geometry().center().x() < card->width() / 2;
        return leading_ != (layoutDirection() == Qt::RightToLeft);
    }

    void paintEvent(QPaintEvent*) override
    {
        const bool opaqueLeft_ = opaqueLeft();
        QPainter p(this);
        QLinearGradient g(0, 0, width(), 0);
        // Nearly opaque over the outer half, so the chevron stands on the bar's tint.
        const QColor solid = TabBar::tint();
        const QColor clear = Theme::withAlpha(solid, 0.0);
        g.setColorAt(0, opaqueLeft_ ? solid : clear);
        g.setColorAt(0.5, Theme::withAlpha(solid, 0.85));
        g.setColorAt(1, opaqueLeft_ ? clear : solid);
        p.fillRect(rect(), g);
        // A small chevron at the outer edge: more tabs lie that way.
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(Theme::textSecond(), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        const qreal cy = height() / 2.0;
        const qreal tip = opaqueLeft_ ? 5.5 : width() - 5.5;
        const qreal back = opaqueLeft_ ? tip + 4 : tip - 4;
        const QPointF points[3] = { { back, cy - 4.5 }, { tip, cy }, { back, cy + 4.5 } };
        p.drawPolyline(points, 3);
    }

private:
    bool leading_;
};

constexpr int cardTop = 7, cardBottom = 5, cardSide = 10, scrollInset = 6;
constexpr int leadingFadeWidth = TabBar::leadingFadeWidth, trailingFadeWidth = TabBar::trailingFadeWidth;
// The active tab is scrolled clear of both fades, so no chevron lies over its title.
constexpr int revealMargin = TabBar::revealMargin;

} // namespace

QColor TabBar::tint()
{
    return QColor(11, 13, 20, qRound(0.9 * 255));
}

TabBar::TabBar(const QStringList& titles, QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(QStringLiteral("Tools"));
    setFixedHeight(fixedHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    card_ = new CardView(this);
    card_->fill = tint();
    card_->stroke = Theme::cardBorder();
    card_->radius = 16;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(cardSide, cardTop, cardSide, cardBottom);
    outer->setSpacing(0);
    outer->addWidget(card_);

    track_ = new FlippedView;
    stack_ = new QHBoxLayout(track_);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(6);

    for (int i = 0; i < titles.size(); ++i) {
        auto* b = new TabButton(titles.at(i), track_);
        b->setProperty("tabIndex", i);
        connect(b, &TabButton::clicked, this, [this, i] { tap(i); });
        connect(b, &TabButton::focusStep, this, [this, i](int step) {
            const int n = int(buttons_.size());
            if (n == 0)
                return;
            TabButton* to = buttons_.at(((i + step) % n + n) % n);
            to->setFocus(Qt::TabFocusReason);
        });
        buttons_.append(b);
        stack_->addWidget(b, 0, Qt::AlignVCenter);
    }
    stack_->addStretch(1);
    // Tab walks through the tabs in order before leaving the bar.
    for (int i = 0; i + 1 < buttons_.size(); ++i)
        QWidget::setTabOrder(buttons_.at(i), buttons_.at(i + 1));

    scroller_ = SideScroll::makeArea(track_, card_, this);
    auto* inner = new QVBoxLayout(card_);
    inner->setContentsMargins(scrollInset, scrollInset, scrollInset, scrollInset);
    inner->setSpacing(0);
    inner->addWidget(scroller_);

    // Added after the scroll area: drawn above the tabs.
    fadeLeading_ = new EdgeFade(true, card_);
    fadeTrailing_ = new EdgeFade(false, card_);
    card_->installEventFilter(this);
    track_->installEventFilter(this);
    for (TabButton* b : std::as_const(buttons_))
        b->installEventFilter(this);

    QScrollBar* h = scroller_->horizontalScrollBar();
    connect(h, &QScrollBar::valueChanged, this, &TabBar::updateFades);
    connect(h, &QScrollBar::valueChanged, this, [this] {
        for (TabButton* b : std::as_const(buttons_))
            b->refreshHover();
    });
    connect(h, &QScrollBar::rangeChanged, this, &TabBar::updateFades);

    select(0);
}

TabBar::~TabBar() = default;

QStringList TabBar::titles() const
{
    QStringList out;
    for (const TabButton* b : buttons_)
        out << b->text();
    return out;
}

TabButton* TabBar::nextKeyView(int index) const
{
    if (index < 0 || index >= buttons_.size())
        return nullptr;
    return buttons_.at((index + 1) % buttons_.size());
}

void TabBar::layoutNow()
{
    if (layout())
        layout()->activate();
    if (card_->layout())
        card_->layout()->activate();
    stack_->activate();
    // Let the scroll area size the track and its scroll range right now.
    scroller_->setWidgetResizable(true);
    placeFades();
    updateFades();
}

void TabBar::select(int index)
{
    if (index < 0 || index >= buttons_.size())
        return;
    selected_ = index;
    for (int i = 0; i < buttons_.size(); ++i)
        buttons_.at(i)->setActive(i == index);

    layoutNow();
    reveal(selected_);
    updateGeometry();
    update();
}

int TabBar::shownTab() const
{
    for (int i = 0; i < buttons_.size(); ++i)
        if (buttons_.at(i)->showsFocusRing())
            return i;
    return selected_;
}

void TabBar::reveal(int index)
{
    if (index < 0 || index >= buttons_.size())
        return;
    // Scroll as little as needed to show the tab clear of both fades.
    // The offset counts from the strip's start: its left end, or its right end
    // in a right-to-left layout, where the first tab stands at the right.
    const TabButton* b = buttons_.at(index);
    int left = b->x() - revealMargin;
    int right = b->x() + b->width() + revealMargin;
    if (layoutDirection() == Qt::RightToLeft) {
        const int w = track_->width();
        std::tie(left, right) = std::pair(w - right, w - left);
    }
    setScrollX(SideScroll::revealing(left, right, scrollX(), scroller_->viewport()->width()));
}

void TabBar::queueReveal()
{
    if (revealQueued_)
        return;
    revealQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            revealQueued_ = false;
            reveal(shownTab());
        },
        Qt::QueuedConnection);
}

void TabBar::tap(int index)
{
    select(index);
    if (onSelect)
        onSelect(index);
}

int TabBar::scrollX() const
{
    return scroller_->horizontalScrollBar()->value();
}

int TabBar::maxScrollX() const
{
    return SideScroll::maxOffset(scroller_);
}

void TabBar::setScrollX(int x)
{
    x = qBound(0, x, maxScrollX());
    scroller_->horizontalScrollBar()->setValue(x);
    updateFades();
}

void TabBar::placeFades()
{
    const QRect c = card_->rect();
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const int h = qMax(c.height() - 2, 0);
    const int leadingX = rtl ? c.width() - 1 - leadingFadeWidth : 1;
    const int trailingX = rtl ? 1 : c.width() - 1 - trailingFadeWidth;
    fadeLeading_->setGeometry(leadingX, 1, leadingFadeWidth, h);
    fadeTrailing_->setGeometry(trailingX, 1, trailingFadeWidth, h);
    fadeLeading_->raise();
    fadeTrailing_->raise();
    // A fade that changed sides draws its chevron the other way.
    fadeLeading_->update();
    fadeTrailing_->update();
}

void TabBar::updateFades()
{
    // The visible part of the track, in the track's own coordinates.
    const int visibleLeft = -track_->x();
    const int visibleRight = visibleLeft + scroller_->viewport()->width();
    const bool atLeft = visibleLeft <= 1;
    const bool atRight = track_->width() - 1 <= visibleRight;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    fadeLeading_->setVisible(!(rtl ? atRight : atLeft));
    fadeTrailing_->setVisible(!(rtl ? atLeft : atRight));
    veilCutTabs();
}

QRect TabBar::clearSpan() const
{
    const QWidget* viewport = scroller_->viewport();
    QRect clear(viewport->mapTo(card_, QPoint(0, 0)), viewport->size());
    for (const QWidget* fade : { fadeLeading_, fadeTrailing_ }) {
        if (fade->isHidden())
            continue;
        const QRect f = fade->geometry();
        if (f.center().x() < card_->width() / 2)
            clear.setLeft(std::max(clear.left(), f.right() + 1));
        else
            clear.setRight(std::min(clear.right(), f.left() - 1));
    }
    return clear;
}

void TabBar::veilCutTabs()
{
    // A title is cut when its text runs past the clear span. The strip
    // scrolls the active tab and the focused one clear; they stay drawn where
    // they are wider than the span.
    const QRect clear = clearSpan();
    for (int i = 0; i < buttons_.size(); ++i) {
        TabButton* b = buttons_.at(i);
        const QRect title = QRect(b->mapTo(card_, QPoint(0, 0)), b->size())
                                .adjusted(TabButton::horizontalPadding, 0, -TabButton::horizontalPadding, 0);
        const bool whole = title.left() >= clear.left() && title.right() <= clear.right();
        b->setVeiled(!whole && !((i == selected_ || b->hasFocus()) && title.width() > clear.width()));
    }
}

void TabBar::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    placeFades();
    updateFades();
}

bool TabBar::event(QEvent* e)
{
    const bool r = QWidget::event(e);
    if (e->type() == QEvent::LayoutDirectionChange) {
        placeFades();
        reveal(shownTab());
    }
    // Back in an active window (a dialog or another window of the
    // application has closed) or shown again, the strip shows the active
    // tab, whatever scrolled it meanwhile.
    if (e->type() == QEvent::WindowActivate || e->type() == QEvent::Show)
        queueReveal();
    if (e->type() == QEvent::LayoutRequest || e->type() == QEvent::Show || e->type() == QEvent::LayoutDirectionChange)
        updateFades();
    return r;
}

bool TabBar::eventFilter(QObject* watched, QEvent* e)
{
    // The keyboard on a tab: the strip shows that tab at once. The focus gone
    // from the strip: it shows the active tab again.
    if (auto* tab = qobject_cast<TabButton*>(watched); tab && tab->parentWidget() == track_) {
        if (e->type() == QEvent::FocusIn && Theme::showsFocusRing(static_cast<QFocusEvent*>(e)->reason()))
            reveal(int(buttons_.indexOf(tab)));
        else if (e->type() == QEvent::FocusOut)
            queueReveal();
    }
    if (watched == scroller_->viewport() && e->type() == QEvent::Wheel) {
        wheelEvent(static_cast<QWheelEvent*>(e));
        return true;
    }
    if (watched == card_ && e->type() == QEvent::Resize)
        placeFades();
    // A new width of the strip or of its window onto it keeps the active tab in view.
    // The scroll area sizes its range after this filter has seen the event:
    // reveal once it has.
    if ((watched == scroller_->viewport() || watched == track_) && e->type() == QEvent::Resize)
        queueReveal();
    if ((watched == card_ || watched == track_) && (e->type() == QEvent::Resize || e->type() == QEvent::Move))
        updateFades();
    return QWidget::eventFilter(watched, e);
}

void TabBar::wheelEvent(QWheelEvent* e)
{
    setScrollX(SideScroll::offsetAfter(e, scrollX(), maxScrollX()));
    e->accept();
}
