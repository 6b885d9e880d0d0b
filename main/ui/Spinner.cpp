/*
 * Turns a twelve-spoke indicator: a timer advances the lit spoke every 80 ms, one full turn in 960
 * ms, and paintEvent draws each spoke fainter the further it trails the lit one.
 */
#include "ui/Spinner.h"

#include "ui/Theme.h"

#include <QPainter>

Spinner::Spinner(QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(extent, extent);
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % 12;
        update();
    });
    // Keeps its place in a layout while hidden, so rows do not shift.
    QSizePolicy policy = sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    setSizePolicy(policy);
    hide();
}

void Spinner::start()
{
    if (!timer_.isActive())
        timer_.start();
    show();
}

void Spinner::stop()
{
    timer_.stop();
    hide();
}

void Spinner::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    const qreal outer = extent / 2.0 - 1;
    const qreal inner = outer * 0.45;
    for (int i = 0; i < 12; ++i) {
        // Spoke step_ has age 0 and full opacity, the one before it 0.93, and the one after it,
        // which the lit spoke reaches next, age 11 and 0.23.
        const int age = (step_ - i + 12) % 12;
        p.setPen(QPen(Theme::white(1.0 - age * 0.07), 1.6, Qt::SolidLine, Qt::RoundCap));
        p.save();
        p.rotate(i * 30.0);
        p.drawLine(QPointF(0, -inner), QPointF(0, -outer));
        p.restore();
    }
}
