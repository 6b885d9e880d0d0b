/*
 * Builds the step strip from one column per step (a light over a short caption), a groove with an
 * accent fill sized from the progress, and a caption line. The fill is a child of the groove,
 * resized by updateFill whenever the progress, the strip's size, its layout or the groove's width
 * changes; the joining lines are painted on the strip itself, behind the child lights.
 */
#include "ui/StepsView.h"

#include "ui/ElidedLabel.h"
#include "ui/Labels.h"
#include "ui/Theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

namespace {

// A rounded bar of one colour (the groove and the filled part).
class RoundBar : public QWidget {
public:
    RoundBar(const QColor& colour, QWidget* parent)
        : QWidget(parent)
        , colour_(colour)
    {
        // Clicks and hover pass through to the strip behind, so the bars never take mouse events.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (width() <= 0 || height() <= 0)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // Radius 3 is half trackHeight, so the groove and the fill end in full half circles.
        path.addRoundedRect(QRectF(rect()), 3, 3);
        p.fillPath(path, colour_);
    }

private:
    QColor colour_;
};

constexpr int trackHeight = 6;
// Pixels between the row of lights and the groove; captionGap is the space between the groove and
// the caption line.
constexpr int trackGap = 12;
constexpr int captionGap = 7;

} // namespace

QString StepsView::shortName(const QString& fullName)
{
    static const QList<QPair<QString, QString>> table = {
        {QStringLiteral("Read the library"), QStringLiteral("Library")},
        {QStringLiteral("Download assets"), QStringLiteral("Download")},
        {QStringLiteral("Rename to your scheme"), QStringLiteral("Rename")},
        {QStringLiteral("Write tags"), QStringLiteral("Tags")},
        {QStringLiteral("Master audio"), QStringLiteral("Master")},
        {QStringLiteral("Render videos"), QStringLiteral("Video")},
    };
    // Matching is exact and case-sensitive; e.g. "write tags" finds no entry and comes back
    // unchanged.
    for (const auto& [full, shortForm] : table)
        if (full == fullName)
            return shortForm;
    return fullName;
}

StepsView::StepsView(const QStringList& steps, QWidget* parent)
    : QWidget(parent)
    , steps_(steps)
{
    setFixedHeight(fixedHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (const QString& step : steps) {
        auto* column = new QWidget(this);
        // Every column gets the same width, whatever its caption.
        column->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        auto* v = new QVBoxLayout(column);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(5);
        auto* light = new LightView(column);
        light->setToolTip(step);
        auto* caption = new ElidedLabel(shortName(step), Qt::ElideRight, column);
        caption->setFont(Theme::font(8.5, QFont::DemiBold));
        Labels::setColour(caption, Theme::textMuted());
        caption->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
        caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        v->addWidget(light, 0, Qt::AlignHCenter);
        v->addWidget(caption);
        lights_.append(light);
        captions_.append(caption);
        columns_.append(column);
        // Stretch 1 for every column shares the row out equally; AlignTop keeps each column's
        // light and caption at its top.
        row->addWidget(column, 1, Qt::AlignTop);
    }
    outer->addLayout(row);
    outer->addSpacing(trackGap);

    track_ = new RoundBar(Theme::white(0.07), this);
    track_->setFixedHeight(trackHeight);
    outer->addWidget(track_);
    // The fill lives inside the groove at its left edge, starting zero wide; updateFill keeps its
    // height equal to the groove's.
    fill_ = new RoundBar(Theme::accent(), track_);
    fill_->setGeometry(0, 0, 0, trackHeight);

    outer->addSpacing(captionGap);
    caption_ = new ElidedLabel(QString(), Qt::ElideRight, this);
    caption_->setFont(Theme::mono(10));
    Labels::setColour(caption_, Theme::textMuted());
    caption_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    outer->addWidget(caption_);
    outer->addStretch(1);

    // Lets eventFilter resize the fill whenever the groove itself is resized.
    track_->installEventFilter(this);
    reset();
}

void StepsView::reset()
{
    // lights_ and steps_ have the same length and order from the constructor, so steps_.at(i) is
    // always in range.
    for (qsizetype i = 0; i < lights_.size(); ++i) {
        lights_.at(i)->setState(LightView::State::waiting);
        lights_.at(i)->setToolTip(steps_.at(i));
    }
    progress_ = 0;
    updateFill();
    caption_->setText(QString());
}

int StepsView::fillWidth() const
{
    double p = progress_;
    if (!std::isfinite(p))
        p = 0;
    p = std::clamp(p, 0.0, 1.0);
    // E.g. a groove 200 px wide at progress 0.333 gives 66.6, rounded to 67; progress 1.5 gives
    // 200 and NaN gives 0.
    return int(std::lround(track_->width() * p));
}

void StepsView::updateFill()
{
    fill_->setGeometry(0, 0, fillWidth(), track_->height());
    fill_->setVisible(fill_->width() > 0);
}

void StepsView::setProgress(double progress)
{
    progress_ = progress;
    updateFill();
}

void StepsView::light(int index, LightView::State state)
{
    if (index < 0 || index >= lights_.size())
        return;
    // E.g. with light 0 running and light 1 waiting, light(2, running) turns light 0 done, leaves
    // light 1 waiting and then sets light 2.
    for (int i = 0; i < index; ++i)
        if (lights_.at(i)->state() == LightView::State::running)
            lights_.at(i)->setState(LightView::State::done);
    lights_.at(index)->setState(state);
}

void StepsView::skip(int index)
{
    if (index < 0 || index >= lights_.size())
        return;
    lights_.at(index)->setState(LightView::State::skipped);
}

void StepsView::say(const QString& text)
{
    caption_->setText(text);
}

void StepsView::note(int index, const QString& text)
{
    if (index < 0 || index >= lights_.size())
        return;
    // An empty text restores the plain step name as the tool tip.
    lights_.at(index)->setToolTip(text.isEmpty() ? steps_.at(index) : steps_.at(index) + QStringLiteral(" — ") + text);
}

void StepsView::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    updateFill();
}

bool StepsView::event(QEvent* e)
{
    // The base handles the event first, including the layout pass, so updateFill then reads the
    // groove's width as the layout has set it.
    const bool r = QWidget::event(e);
    if (e->type() == QEvent::LayoutRequest)
        updateFill();
    return r;
}

bool StepsView::eventFilter(QObject* watched, QEvent* e)
{
    // The fill follows every change of the track's width.
    if (watched == track_ && e->type() == QEvent::Resize)
        updateFill();
    // The event is passed on and never swallowed, so the groove still receives its resize.
    return QWidget::eventFilter(watched, e);
}

void StepsView::paintEvent(QPaintEvent*)
{
    // Thin lines between neighbouring lights, under the lights themselves.
    QPainter p(this);
    for (int i = 1; i < lights_.size(); ++i) {
        const LightView* prev = lights_.at(i - 1);
        const LightView* cur = lights_.at(i);
        const QRectF a(prev->mapTo(this, QPointF(0, 0)), QSizeF(prev->size()));
        const QRectF b(cur->mapTo(this, QPointF(0, 0)), QSizeF(cur->size()));
        // The line starts 2 px inside the left light and ends 2 px inside the right one, so it
        // tucks under both; gaps of 2 px or less get no line.
        const qreal from = a.right() - 2;
        const qreal to = b.left() + 2;
        if (to - from <= 2)
            continue;
        p.fillRect(QRectF(from, b.center().y() - 0.5, to - from, 1), Theme::white(0.12));
    }
}
