/*
 * Places the wordmark, paints the bar and turns a left press on it into a system move of the bar's
 * window.
 */
#include "ui/DragBar.h"

#include "ui/Theme.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

DragBar::DragBar(QWidget* parent)
    : QWidget(parent)
    , m_wordmark(new QLabel(QStringLiteral("Veloran"), this))
{
    setFixedHeight(fixedHeight);
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_wordmark->setFont(Theme::font(12, QFont::Bold));
    QPalette pal = m_wordmark->palette();
    pal.setColor(QPalette::WindowText, Theme::textSecond());
    m_wordmark->setPalette(pal);
    m_wordmark->adjustSize();
    // Presses on the wordmark fall through to the bar, so they start a move too.
    m_wordmark->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void DragBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const QSize hint = m_wordmark->sizeHint();
    // In a right-to-left window the inset counts from the right edge: at width 400 with a 60 px
    // wordmark, x is 400 - 84 - 60 = 256.
    const int x = layoutDirection() == Qt::RightToLeft ? width() - wordmarkInset - hint.width() : wordmarkInset;
    m_wordmark->setGeometry(x, (fixedHeight - hint.height()) / 2, hint.width(), hint.height());
}

void DragBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Theme::bg());
    p.fillRect(QRect(0, height() - 1, width(), 1), Theme::cardBorder());
}

void DragBar::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        if (QWindow* w = window()->windowHandle())
            w->startSystemMove();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}
