/*
 * Builds and drives the chain of module cards. setModules rebuilds a row of ModuleCards, with an
 * Arrow between each pair, inside a track held in a sideways scroll area, and keeps modules_ and
 * cards_ index-aligned. The by-id setters change the Module record first and then push it into its
 * card through applyTo, so each card shows its own entry. Card clicks and check box flips come
 * back through per-card callbacks that update the chain before calling onSelect or onToggle.
 * Selecting a card, or a card starting to run, scrolls it into view only after the layouts have
 * been forced to run, so card positions are current.
 */
#include "ui/ChainView.h"

#include "ui/ElidedLabel.h"
#include "ui/FlippedView.h"
#include "ui/Labels.h"
#include "ui/OpacityEffect.h"
#include "ui/SideScroll.h"
#include "ui/Theme.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <cmath>

namespace {

// sideInset is the gap between the chain's edges and the scroll area, revealMargin is the room
// kept beside a card scrolled into view, and disabledOpacity is the opacity a switched-off card is
// drawn at.
constexpr int sideInset = 12;
constexpr int revealMargin = 20;
constexpr qreal disabledOpacity = 0.45;

// The arrow between two cards.
class Arrow : public QWidget {
public:
    // Each arrow has the cards' full 104 px height, so AlignVCenter puts its shaft level with the
    // card middles.
    explicit Arrow(QWidget* parent = nullptr)
        : QWidget(parent)
    {
        setFixedSize(ChainView::arrowWidth, ChainView::fixedHeight);
        // Clicks on an arrow fall through to the track underneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    QSize sizeHint() const override { return QSize(ChainView::arrowWidth, ChainView::fixedHeight); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal w = width();
        const qreal mid = height() / 2.0;
        p.setPen(QPen(Theme::cardBorder(), 1.5));
        p.setBrush(Qt::NoBrush);
        // With the 18 px width, the shaft runs from x 2 to x 12. The head's two strokes start at x
        // 8, 3.5 px above and below the middle, and meet the shaft's end at x 12.
        p.drawLine(QPointF(2, mid), QPointF(w - 6, mid));
        QPainterPath head;
        head.moveTo(w - 10, mid - 3.5);
        head.lineTo(w - 6, mid);
        head.lineTo(w - 10, mid + 3.5);
        p.drawPath(head);
    }
};

} // namespace

// ---- ModuleCard ------------------------------------------------------------

ModuleCard::ModuleCard(int position, QWidget* parent)
    : QWidget(parent)
{
    // Each card is 158 by 104. The outline is drawn 8 px in from the top and bottom (see
    // paintEvent), so the visible card is shorter than the widget.
    setFixedSize(ChainView::cardWidth, ChainView::fixedHeight);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);

    number_ = new QLabel(this);
    number_->setTextFormat(Qt::PlainText);
    // position is zero-based and the label is one-based, so the first card shows "1".
    number_->setText(QString::number(position + 1));
    number_->setFont(Theme::mono(9));
    Labels::setColour(number_, Theme::textMuted());

    name_ = new ElidedLabel(QString(), Qt::ElideRight, this);
    name_->setFont(Theme::font(12, QFont::Bold));
    Labels::setColour(name_, Theme::textPrimary());

    summary_ = new ElidedLabel(QString(), Qt::ElideRight, this);
    summary_->setFont(Theme::font(9.5));
    Labels::setColour(summary_, Theme::textMuted());

    status_ = new ElidedLabel(QString(), Qt::ElideRight, this);
    status_->setFont(Theme::font(9.5, QFont::Medium));

    toggle_ = new ThemedCheckBox(QString(), this);
    toggle_->setChecked(true);
    toggle_->setCursor(Qt::ArrowCursor);
    // clicked is emitted only for the user's clicks, not for setChecked in apply, so a state
    // pushed by the chain never reaches onToggle. enabled_ is stored before the callback runs.
    connect(toggle_, &QCheckBox::clicked, this, [this](bool on) {
        enabled_ = on;
        if (onToggle)
            onToggle(on);
    });
}

void ModuleCard::setSelected(bool selected)
{
    selected_ = selected;
    update();
}

qreal ModuleCard::drawnOpacity() const
{
    // Reads the effect that apply installs for a disabled card; with no effect installed, the card
    // is drawn fully opaque.
    const auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
    return effect ? effect->opacity() : 1.0;
}

void ModuleCard::apply(const QString& title, const QString& summary, const StageState& state, bool optional,
                       bool enabled)
{
    name_->setText(title);
    summary_->setText(summary);
    // The status line is the state's symbol, two spaces, then its detail, coloured by the state.
    status_->setText(state.symbol() + QStringLiteral("  ") + state.detail());
    Labels::setColour(status_, state.colour());
    enabled_ = enabled;
    toggle_->setChecked(enabled);
    // Only optional modules show the check box, but the enabled flag is recorded either way.
    toggle_->setVisible(optional);
    if (enabled) {
        // Clearing the effect lets Qt delete the installed one, so an enabled card paints
        // directly. A disabled card reuses an effect that is already present instead of installing
        // a second one.
        setGraphicsEffect(nullptr);
    } else {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
        if (!effect) {
            effect = new OpacityEffect(this);
            setGraphicsEffect(effect);
        }
        effect->setOpacity(disabledOpacity);
    }
    update();
}

void ModuleCard::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    const int w = width();
    const QSize n = number_->sizeHint();
    // The number sits at (11, 10). The name, summary and status share the 11 px left edge and stop
    // 10 px short of the right, which gives 137 px for a 158 px card.
    number_->setGeometry(11, 10, n.width(), n.height());
    const QSize t = toggle_->sizeHint();
    // Centred vertically on the number, 8 px inside the trailing edge.
    const qreal numberMid = 10 + n.height() / 2.0;
    // Example: with a number 14 px high, numberMid is 17; a toggle 18 px high then goes to y 17 -
    // 9 = 8.
    toggle_->setGeometry(w - 8 - t.width(), int(std::lround(numberMid - t.height() / 2.0)), t.width(), t.height());
    // geometry().bottom() is top + height - 1, so the + 1 gives the first row below the number and
    // the 4 is the gap. With a number 14 px high, bottom() is 23 and the name starts at 28.
    const int nameTop = number_->geometry().bottom() + 1 + 4;
    const int nameH = name_->sizeHint().height();
    name_->setGeometry(11, nameTop, w - 11 - 10, nameH);
    const int summaryH = summary_->sizeHint().height();
    summary_->setGeometry(11, nameTop + nameH + 3, w - 21, summaryH);
    const int statusH = status_->sizeHint().height();
    // The status is pinned to the bottom rather than following the summary. With height 104 and a
    // status 14 px high, it sits at y 79.
    status_->setGeometry(11, height() - 11 - statusH, w - 21, statusH);
}

void ModuleCard::enterEvent(QEnterEvent* e)
{
    // A card in an inactive window does not light up on hover. Leaving always clears the flag, so
    // a highlight cannot outlast the pointer.
    if (window()->isActiveWindow()) {
        hovered_ = true;
        update();
    }
    QWidget::enterEvent(e);
}

void ModuleCard::leaveEvent(QEvent* e)
{
    hovered_ = false;
    update();
    QWidget::leaveEvent(e);
}

void ModuleCard::mousePressEvent(QMouseEvent* e)
{
    // Every button is accepted so the press does not travel on to the track or the scroll area;
    // only the left button selects.
    e->accept();
    if (e->button() == Qt::LeftButton && onClick)
        onClick();
}

void ModuleCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the outline on pixel centres, and the 8 px vertical inset leaves
    // an 88 px tall card. A card too small to hold that rectangle paints nothing.
    const QRectF r = QRectF(rect()).adjusted(0.5, 8.5, -0.5, -8.5);
    if (r.width() <= 0 || r.height() <= 0)
        return;
    QPainterPath path;
    path.addRoundedRect(r, 11, 11);
    p.fillPath(path, Theme::card());
    // The hover tint is skipped on the selected card, whose accent outline is 1.5 px instead of 1.
    if (hovered_ && !selected_)
        p.fillPath(path, Theme::white(0.03));
    p.setBrush(Qt::NoBrush);
    if (selected_)
        p.setPen(QPen(Theme::accent(), 1.5));
    else
        p.setPen(QPen(Theme::cardBorder(), 1));
    p.drawPath(path);
}

// ---- ChainView -------------------------------------------------------------

ChainView::ChainView(QWidget* parent)
    : QWidget(parent)
{
    // The chain has a fixed height and takes all the width it is given.
    setFixedHeight(fixedHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    // The track's row starts with a stretch, which setModules clears along with everything else.
    track_ = new FlippedView;
    stack_ = new QHBoxLayout(track_);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(0);
    stack_->addStretch(1);

    scroller_ = SideScroll::makeArea(track_, this, this);

    auto* lay = new QHBoxLayout(this);
    lay->setContentsMargins(sideInset, 0, sideInset, 0);
    lay->setSpacing(0);
    lay->addWidget(scroller_);
}

// Fills the whole widget with the theme background, including the 12 px side strips outside the
// scroll area.
void ChainView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Theme::bg());
}

// A linear search that returns the first match, so of two modules sharing an id, only the first
// can be reached by id.
int ChainView::indexOf(const QString& id) const
{
    for (int i = 0; i < modules_.size(); ++i)
        if (modules_.at(i).id == id)
            return i;
    return -1;
}

void ChainView::applyTo(int index)
{
    // The index is checked against both lists, so an index from an earlier chain is ignored.
    if (index < 0 || index >= cards_.size() || index >= modules_.size())
        return;
    const Module& m = modules_.at(index);
    cards_.at(index)->apply(m.title, m.summary, m.state, m.optional, m.enabled);
}

void ChainView::setModules(const QList<Module>& modules)
{
    // modules_ is replaced before the rebuild because applyTo reads from it.
    modules_ = modules;
    // Remove the cards and arrows. They may be inside one of their own event
    // handlers (an owner that rebuilds the chain from onSelect), so they go later.
    while (stack_->count() > 0) {
        // takeAt(0) empties the row of every item, stretches included. The layout items are
        // deleted now and the widgets later.
        QLayoutItem* item = stack_->takeAt(0);
        if (QWidget* w = item->widget()) {
            // Hiding makes an old card or arrow disappear at once, even though its deletion waits
            // for the event loop.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    cards_.clear();

    // The callbacks hold a guarded pointer and a copied position. onToggle also checks p against
    // the current list, which a later setModules may have shortened.
    QPointer<ChainView> self(this);
    for (int p = 0; p < modules_.size(); ++p) {
        // Arrows go only between cards, so n modules give n - 1 arrows. Three modules give card,
        // arrow, card, arrow, card, then the trailing stretch.
        if (p > 0)
            stack_->addWidget(new Arrow(track_), 0, Qt::AlignVCenter);
        auto* card = new ModuleCard(p, track_);
        card->onClick = [self, p] {
            if (!self)
                return;
            // The card is selected before onSelect runs, so the owner sees the new selection.
            self->select(p);
            if (self->onSelect)
                self->onSelect(p);
        };
        card->onToggle = [self, p](bool flag) {
            if (!self || p >= self->modules_.size())
                return;
            // The record is updated before onToggle, and applyTo then brings the card's opacity in
            // line with it.
            self->modules_[p].enabled = flag;
            if (self->onToggle)
                self->onToggle(p, flag);
            self->applyTo(p);
        };
        stack_->addWidget(card, 0, Qt::AlignVCenter);
        cards_.append(card);
        applyTo(p);
    }
    // When the cards fit, the trailing stretch takes the spare width and packs them against the
    // leading edge.
    stack_->addStretch(1);
    // Selecting the first card also scrolls it into view; with no modules, select ignores the
    // index.
    select(0);
}

void ChainView::layoutNow()
{
    // Running the layouts now makes card x positions current before reveal reads them.
    if (layout())
        layout()->activate();
    stack_->activate();
    // Let the scroll area size the track and its range right now.
    scroller_->setWidgetResizable(true);
}

int ChainView::scrollX() const
{
    return scroller_->horizontalScrollBar()->value();
}

int ChainView::maxScrollX() const
{
    return SideScroll::maxOffset(scroller_);
}

void ChainView::setScrollX(int x)
{
    // Offsets outside 0 to maxScrollX are clamped.
    scroller_->horizontalScrollBar()->setValue(qBound(0, x, maxScrollX()));
}

void ChainView::reveal(int index)
{
    layoutNow();
    const ModuleCard* c = cards_.at(index);
    // The card's span is widened by revealMargin on each side: a card at x 352 is passed as 332 to
    // 530, together with the current offset and the viewport width.
    setScrollX(SideScroll::revealing(c->x() - revealMargin, c->x() + c->width() + revealMargin, scrollX(),
                                     scroller_->viewport()->width()));
}

void ChainView::select(int index)
{
    if (index < 0 || index >= cards_.size())
        return;
    selected_ = index;
    // Exactly one card ends up marked as selected.
    for (int i = 0; i < cards_.size(); ++i)
        cards_.at(i)->setSelected(i == index);
    reveal(index);
}

void ChainView::setState(const StageState& state, const QString& id)
{
    const int i = indexOf(id);
    if (i < 0)
        return;
    modules_[i].state = state;
    applyTo(i);
    // Only a running state scrolls. The cards_ bound is checked because reveal indexes cards_
    // without a check.
    if (state.kind() == StageState::Kind::running && i < cards_.size())
        reveal(i);
}

void ChainView::setSummary(const QString& summary, const QString& id)
{
    const int i = indexOf(id);
    if (i < 0)
        return;
    modules_[i].summary = summary;
    applyTo(i);
}

void ChainView::setModuleEnabled(bool enabled, const QString& id)
{
    const int i = indexOf(id);
    if (i < 0)
        return;
    modules_[i].enabled = enabled;
    applyTo(i);
}

bool ChainView::isModuleEnabled(const QString& id) const
{
    const int i = indexOf(id);
    return i < 0 ? true : modules_.at(i).enabled;
}

void ChainView::resetStates()
{
    for (int i = 0; i < modules_.size(); ++i) {
        // Each module returns to waiting and its card is refreshed.
        modules_[i].state = StageState::waiting();
        applyTo(i);
    }
}

bool ChainView::eventFilter(QObject* watched, QEvent* e)
{
    // Wheel events on the scroll area's viewport are turned into sideways scrolling. Returning
    // true keeps the scroll area from handling them as well.
    if (watched == scroller_->viewport() && e->type() == QEvent::Wheel) {
        wheelEvent(static_cast<QWheelEvent*>(e));
        return true;
    }
    return QWidget::eventFilter(watched, e);
}

void ChainView::wheelEvent(QWheelEvent* e)
{
    // The event is accepted so it does not reach the chain's parent.
    setScrollX(SideScroll::offsetAfter(e, scrollX(), maxScrollX()));
    e->accept();
}
