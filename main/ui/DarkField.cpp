#include "ui/DarkField.h"

#include "ui/PlasmaView.h"
#include "ui/Theme.h"

#include <QPainter>
#include <QPainterPath>

namespace {
// QLineEdit keeps a built-in 2 px horizontal margin inside its text rect.
constexpr int builtInMargin = 2;
} // namespace

const QColor& DarkField::idle()
{
    static const QColor c(35, 45, 64);
    return c;
}

const QColor& DarkField::background()
{
    static const QColor c(12, 16, 26);
    return c;
}

DarkField::DarkField(QWidget* parent)
    : QLineEdit(parent)
{
    setFrame(false);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setFont(Theme::font(12));
    setTextMargins(padding - builtInMargin, 0, padding - builtInMargin, 0);
    QPalette pal = palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Text, Theme::textPrimary());
        pal.setColor(group, QPalette::PlaceholderText, Theme::textMuted());
        pal.setColor(group, QPalette::Base, Qt::transparent);
        pal.setColor(group, QPalette::Window, Qt::transparent);
        pal.setColor(group, QPalette::Highlight, Theme::withAlpha(Theme::accent(), 0.45));
        pal.setColor(group, QPalette::HighlightedText, Theme::textPrimary());
    }
    pal.setColor(QPalette::Disabled, QPalette::Text, Theme::textMuted());
    setPalette(pal);
    // Its own rule, so a style sheet on any pane around it (which would
    // otherwise hand it the desktop's white panel) changes nothing: the box
    // is drawn here, the line edit only draws its text.
    setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; color: %1;"
                                 " selection-background-color: %2; selection-color: %1; }")
                      .arg(Theme::textPrimary().name(QColor::HexArgb), Theme::withAlpha(Theme::accent(), 0.45).name(QColor::HexArgb)));
    setAutoFillBackground(false);
    // The box is opaque: the animated background need not repaint under it.
    setProperty(PlasmaView::hidesBackdropProperty, radius);
    setFixedHeight(fixedHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

DarkField* DarkField::make(const QString& placeholder, QWidget* parent)
{
    auto* f = new DarkField(parent);
    f->setPlaceholderText(placeholder);
    return f;
}

QColor DarkField::borderColour() const
{
    return editing_ ? Theme::withAlpha(Theme::accent(), 0.7) : idle();
}

void DarkField::focusInEvent(QFocusEvent* e)
{
    QLineEdit::focusInEvent(e);
    if (hasFocus()) {
        editing_ = true;
        update();
    }
}

void DarkField::focusOutEvent(QFocusEvent* e)
{
    QLineEdit::focusOutEvent(e);
    // Ending an edit always restores the idle border.
    editing_ = false;
    update();
}

void DarkField::paintEvent(QPaintEvent* e)
{
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (r.width() > 0 && r.height() > 0) {
            QPainterPath path;
            path.addRoundedRect(r, radius - 0.5, radius - 0.5);
            p.fillPath(path, background());
            p.setPen(QPen(borderColour(), 1.0));
            p.setBrush(Qt::NoBrush);
            p.drawPath(path);
        }
    }
    QLineEdit::paintEvent(e);
}
