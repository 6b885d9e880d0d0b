#include "ui/MenuChip.h"

#include "ui/Theme.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QScreen>

namespace {

// A menu taller than its screen scrolls in one column (with arrows at its
// ends) instead of spreading into columns that can run past the screen's edge.
class ScrollingMenuStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override
    {
        if (hint == SH_Menu_Scrollable)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

} // namespace

MenuChip::MenuChip(QWidget* parent)
    : ToggleChip(QString(), false, parent)
{
}

void MenuChip::choose(int tag)
{
    selectedTag_ = tag;
    for (const Item& it : items_) {
        if (it.tag == tag) {
            setText(it.title);
            break;
        }
    }
    setLit(selectedTag_ != offTag_);
    update();
    updateGeometry();
}

void MenuChip::setItems(const QList<Item>& items)
{
    items_ = items;
    if (selectedTag_ == 0 && !items_.isEmpty())
        choose(items_.first().tag);
}

void MenuChip::setSelectedTag(int tag)
{
    choose(tag);
}

void MenuChip::pick(int tag)
{
    choose(tag);
    Q_EMIT activated(tag);
}

QSize MenuChip::sizeHint() const
{
    const QSize s = ToggleChip::sizeHint();
    return QSize(s.width() + chevronRoom, s.height());
}

void MenuChip::popUp()
{
    if (menu_)
        return;
    auto* menu = new QMenu(this);
    static QPointer<ScrollingMenuStyle> scrolling;
    if (!scrolling) {
        scrolling = new ScrollingMenuStyle;
        scrolling->setParent(qApp);
    }
    menu->setStyle(scrolling);
    // The menu in the theme's colours, whatever the desktop's palette.
    QPalette pal = menu->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Window, Theme::card());
        pal.setColor(group, QPalette::Base, Theme::card());
        pal.setColor(group, QPalette::WindowText, Theme::textPrimary());
        pal.setColor(group, QPalette::Text, Theme::textPrimary());
        pal.setColor(group, QPalette::ButtonText, Theme::textPrimary());
        pal.setColor(group, QPalette::Highlight, Theme::accent());
        pal.setColor(group, QPalette::HighlightedText, Qt::white);
    }
    pal.setColor(QPalette::Disabled, QPalette::Text, Theme::textMuted());
    pal.setColor(QPalette::Disabled, QPalette::WindowText, Theme::textMuted());
    menu->setPalette(pal);
    menu->setFont(Theme::font(12));
    for (const Item& it : items_) {
        // The title is plain text: escape "&" so it is not read as a mnemonic.
        QString label = it.title;
        label.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* a = menu->addAction(label);
        a->setCheckable(true);
        a->setChecked(it.tag == selectedTag_);
        a->setData(it.tag);
        const int tag = it.tag;
        connect(a, &QAction::triggered, this, [this, tag] {
            if (menu_)
                menu_->hide();
            pick(tag);
        });
    }
    // Closing without a choice changes nothing; the menu is made anew each time.
    menu->installEventFilter(this);
    menu_ = menu;
    // Just below the chip, at its leading edge; no entry placed under the mouse.
    const QPoint at = layoutDirection() == Qt::RightToLeft ? QPoint(width(), height() + 4) : QPoint(0, height() + 4);
    menu->popup(mapToGlobal(at));
}

bool MenuChip::eventFilter(QObject* watched, QEvent* e)
{
    // However the menu closes (a choice, Escape, a click elsewhere), it goes.
    if (watched == menu_ && e->type() == QEvent::Hide)
        menu_->deleteLater();
    return ToggleChip::eventFilter(watched, e);
}

void MenuChip::mousePressEvent(QMouseEvent* e)
{
    // Replaces the button's own click: the menu opens at once.
    if (e->button() != Qt::LeftButton) {
        e->ignore();
        return;
    }
    e->accept();
    popUp();
}

void MenuChip::mouseReleaseEvent(QMouseEvent* e)
{
    e->accept();
}

void MenuChip::keyPressEvent(QKeyEvent* e)
{
    switch (e->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Down:
        popUp();
        e->accept();
        return;
    default:
        ToggleChip::keyPressEvent(e);
    }
}

void MenuChip::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    // The title is centred in the room left of the chevron, so a long one
    // keeps clear of it.
    paintChip(p, event->region(), chevronRoom);
    const QRectF b = rect();
    if (b.isEmpty())
        return;
    const qreal x0 = b.right() - 17; // the bounds' maximum x − 17
    const qreal y0 = b.center().y() - 1.5;
    QPainterPath chevron;
    chevron.moveTo(x0, y0);
    chevron.lineTo(x0 + 3.5, y0 + 3.5);
    chevron.lineTo(x0 + 7, y0);
    const QColor c = isLit() ? Theme::accent() : Theme::textMuted();
    p.setPen(QPen(Theme::withAlpha(c, 0.85), 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(chevron);
}
