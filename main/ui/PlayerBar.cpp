/*
 * Shows the current track on a translucent card plate: artwork, a title, a wrapping status line,
 * elapsed and total clocks, a scrub bar, and previous, play-pause and next buttons. Button clicks
 * and scrubs go to the owner's onPrevious, onPlayPause, onNext and onSeek callbacks; any that are
 * unset are ignored. The show* methods set the title and status for each playback state, and those
 * without a playable track end in idle(), which resets artwork, clocks, scrub and the play button.
 * tick() then moves the elapsed clock and scrub bar, while cover() decodes artwork sized for the
 * art square and caches it by path.
 */
#include "ui/PlayerBar.h"

#include "ui/ScrubBar.h"
#include "platform/L10n.h"
#include "platform/PictureFile.h"
#include "ui/CardView.h"
#include "ui/ElidedLabel.h"
#include "ui/SymbolButton.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// The artwork square: the picture fitted whole inside rounded corners, with
// a hairline outline.
class ArtView : public QWidget {
public:
    // The fixed 44-point side is what coverSide() multiplies by the device pixel ratio to pick the
    // decode size.
    explicit ArtView(QWidget* parent) : QWidget(parent) { setFixedSize(44, 44); }
    void setImage(const QImage& image)
    {
        m_image = image;
        update();
    }
    const QImage& image() const { return m_image; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        const QRectF r = rect();
        // Clips to the rounded rectangle so the picture's corners are cut off.
        QPainterPath clip;
        clip.addRoundedRect(r, 6, 6);
        p.setClipPath(clip);
        if (!m_image.isNull()) {
            // The placeholder keeps its own size; artwork scales to fit.
            QSizeF size = QSizeF(m_image.size()) / m_image.devicePixelRatio();
            // The placeholder is told apart by its cache key, which copies of the same image keep.
            // An image 36 pixels wide at ratio 2 counts as 18 points and is drawn centred at that
            // size. Artwork of 600×400 is scaled to 44×29.3 and centred, leaving bands above and
            // below.
            if (m_image.cacheKey() != PlayerBar::placeholder().cacheKey())
                size.scale(r.size(), Qt::KeepAspectRatio);
            const QRectF target(r.center().x() - size.width() / 2, r.center().y() - size.height() / 2, size.width(),
                                size.height());
            p.drawImage(target, m_image);
        }
        // Clipping is turned off so the outline can draw over the clip's edge.
        p.setClipping(false);
        p.setPen(QPen(Theme::cardBorder(), 1));
        p.setBrush(Qt::NoBrush);
        // The half-pixel inset puts the one-pixel pen on whole device pixels.
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }

private:
    QImage m_image;
};

// Sets both text roles so the label takes the colour whichever role it paints with.
void colour(QWidget* w, const QColor& c)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, c);
    pal.setColor(QPalette::Text, c);
    w->setPalette(pal);
}
} // namespace

const QImage& PlayerBar::placeholder()
{
    // Built once on first use, so every caller gets the same image and the same cache key.
    static const QImage image = [] {
        const qreal dpr = 2.0;
        return Symbols::pixmap(Symbols::Name::musicNote, 18, Theme::textMuted(), QFont::Normal, dpr).toImage();
    }();
    return image;
}

PlayerBar::PlayerBar(QWidget* parent) : QWidget(parent)
{
    m_plate = new CardView(this);
    // A near-opaque fill at 92 %. lower() keeps the plate under its siblings, and resizeEvent
    // stretches it over the whole bar.
    m_plate->fill = QColor(12, 16, 26, qRound(0.92 * 255));
    m_plate->lower();

    m_art = new ArtView(this);

    m_title = new ElidedLabel({}, Qt::ElideRight, this);
    m_title->setFont(Theme::font(12, QFont::DemiBold));
    colour(m_title, Theme::textPrimary());
    // Ignored width lets a long title be elided instead of widening the bar.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Wraps rather than cuts, so a note is read whole; it never widens the bar.
    m_detail = new QLabel(this);
    m_detail->setTextFormat(Qt::PlainText);
    m_detail->setWordWrap(true);
    m_detail->setFont(Theme::font(10));
    colour(m_detail, Theme::textMuted());
    QSizePolicy detailPolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Height-for-width gives the wrapped status line room for every line it needs.
    detailPolicy.setHeightForWidth(true);
    m_detail->setSizePolicy(detailPolicy);

    m_elapsed = new QLabel(QStringLiteral("0:00"), this);
    m_elapsed->setFont(Theme::font(9.5));
    colour(m_elapsed, Theme::textSecond());
    m_total = new QLabel(QStringLiteral("0:00"), this);
    m_total->setFont(Theme::font(9.5));
    colour(m_total, Theme::textMuted());
    for (QLabel* l : {m_elapsed, m_total})
        l->setTextFormat(Qt::PlainText);

    m_scrub = new ScrubBar(this);
    // The scrub callback checks that the bar still exists and that onSeek is set, then passes the
    // fraction through unchanged.
    QPointer<PlayerBar> self(this);
    m_scrub->onScrub = [self](double f) {
        if (self && self->onSeek)
            self->onSeek(f);
    };

    m_previous = new SymbolButton(Symbols::Name::backwardFill, 10, Theme::textSecond(), QSize(24, 24), this);
    m_playPause = new SymbolButton(Symbols::Name::playFill, 14, Theme::textPrimary(), QSize(34, 34), this);
    m_next = new SymbolButton(Symbols::Name::forwardFill, 10, Theme::textSecond(), QSize(24, 24), this);
    // The transport is reached with Tab and shows where the keyboard is.
    for (QAbstractButton* b : {m_previous, m_playPause, m_next})
        b->setFocusPolicy(Qt::TabFocus);
    // Sets the arrows for the current direction; changeEvent sets them again when the direction
    // changes.
    pointSkipButtons();
    m_previous->setAccessibleName(QStringLiteral("Previous"));
    m_next->setAccessibleName(QStringLiteral("Next"));
    connect(m_previous, &QAbstractButton::clicked, this, [this] {
        if (onPrevious)
            onPrevious();
    });
    connect(m_playPause, &QAbstractButton::clicked, this, [this] {
        if (onPlayPause)
            onPlayPause();
    });
    connect(m_next, &QAbstractButton::clicked, this, [this] {
        if (onNext)
            onNext();
    });

    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(1);
    texts->addWidget(m_title);
    texts->addWidget(m_detail);

    auto* clocks = new QHBoxLayout;
    clocks->setContentsMargins(0, 0, 0, 0);
    clocks->setSpacing(7);
    clocks->addWidget(m_elapsed, 0, Qt::AlignVCenter);
    clocks->addWidget(m_scrub, 1, Qt::AlignVCenter);
    clocks->addWidget(m_total, 0, Qt::AlignVCenter);

    auto* middle = new QVBoxLayout;
    middle->setContentsMargins(0, 0, 0, 0);
    middle->setSpacing(6);
    middle->addLayout(texts);
    middle->addLayout(clocks);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(6);
    buttons->addWidget(m_previous, 0, Qt::AlignVCenter);
    buttons->addWidget(m_playPause, 0, Qt::AlignVCenter);
    buttons->addWidget(m_next, 0, Qt::AlignVCenter);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(12, 10, 12, 10);
    outer->setSpacing(12);
    outer->addWidget(m_art, 0, Qt::AlignVCenter);
    outer->addLayout(middle, 1);
    outer->addLayout(buttons);
    outer->setAlignment(buttons, Qt::AlignVCenter);

    // Fixed vertically, so the bar's height comes from the layout's size hint.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    m_title->setText(L10n::t(L10n::Key::nothingPlaying));
    m_detail->setText(L10n::t(L10n::Key::pickATrack));
    idle();
}

void PlayerBar::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    m_plate->setGeometry(rect());
}

void PlayerBar::changeEvent(QEvent* e)
{
    QWidget::changeEvent(e);
    if (e->type() == QEvent::LayoutDirectionChange)
        pointSkipButtons();
}

void PlayerBar::pointSkipButtons()
{
    // In a right-to-left layout the previous button sits on the right, so the arrows swap and
    // still point outward.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    static_cast<SymbolButton*>(m_previous)->setSymbol(rtl ? Symbols::Name::forwardFill : Symbols::Name::backwardFill);
    static_cast<SymbolButton*>(m_next)->setSymbol(rtl ? Symbols::Name::backwardFill : Symbols::Name::forwardFill);
}

QString PlayerBar::clock(double seconds)
{
    // NaN, infinities and negative values read as 0:00.
    if (!std::isfinite(seconds) || seconds < 0)
        return QStringLiteral("0:00");
    // Past what an integer holds, the clock has no sensible reading either.
    if (seconds >= 9.2e18)
        return QStringLiteral("0:00");
    // The 9.2e18 bound keeps this cast below the long long limit. Minutes do not roll into hours:
    // 3725.9 truncates to 3725 and reads 62:05.
    const long long s = static_cast<long long>(std::trunc(seconds));
    return QString::asprintf("%lld:%02lld", s / 60, s % 60);
}

QImage PlayerBar::art() const { return static_cast<ArtView*>(m_art)->image(); }

int PlayerBar::coverSide() const
{
    // A ratio below 1 counts as 1. At ratio 1.5 the side is ceil(44 × 1.5) = 66 pixels.
    return int(std::ceil(std::max(m_art->width(), m_art->height()) * std::max(devicePixelRatioF(), 1.0)));
}

QImage PlayerBar::cover(const QString& path)
{
    // Results are cached by path, and a path that failed to open is cached too, so it returns the
    // null image again without a retry.
    if (path == m_coverPath)
        return m_cover;
    // Never waits: a pipe under the artwork's name is no picture.
    PictureFile file(path);
    m_coverPath = path;
    if (!file.isOpen()) {
        m_cover = QImage();
        return m_cover;
    }
    QImageReader& reader = file.reader();
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    const int side = coverSide();
    // Only shrinks. With a side of 88, a 1200×800 picture decodes 88 wide with its height in
    // proportion. expandedTo keeps a 5000×1 strip from scaling to zero height.
    if (full.isValid() && (full.width() > side || full.height() > side))
        reader.setScaledSize(full.scaled(side, side, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    // Formats without scaled decoding hold the whole picture while reading.
    QImageReader::setAllocationLimit(std::max(QImageReader::allocationLimit(), 1024));
    m_cover = reader.read();
    m_coverPath = path;
    return m_cover;
}

void PlayerBar::setPlaySymbol(bool playing, bool enabled)
{
    // The cast holds because m_playPause is always built as a SymbolButton.
    auto* button = static_cast<SymbolButton*>(m_playPause);
    button->setSymbol(playing ? Symbols::Name::pauseFill : Symbols::Name::playFill);
    m_playPause->setAccessibleDescription(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
    m_playPause->setAccessibleName(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
    m_playPause->setEnabled(enabled);
    // The plate shows the accent colour only while the button is enabled.
    button->setPlate(enabled ? Theme::accent() : Theme::cardBorder());
}

void PlayerBar::show(const QString& name, const QImage& artwork, double duration, bool playing)
{
    m_title->setText(L10n::isolated(name)); // keeps "003 - …" in any script
    m_detail->setText(playing ? QStringLiteral("Playing") : QStringLiteral("Paused"));
    // A null artwork shows the placeholder instead.
    static_cast<ArtView*>(m_art)->setImage(artwork.isNull() ? placeholder() : artwork);
    m_total->setText(clock(duration));
    setPlaySymbol(playing, true);
}

void PlayerBar::showNothing(bool nothing)
{
    // Only a true argument resets the bar; false leaves it as it is.
    if (!nothing)
        return;
    m_title->setText(L10n::t(L10n::Key::nothingPlaying));
    m_detail->setText(L10n::t(L10n::Key::pickATrack));
    idle();
}

void PlayerBar::showSilent(const QString& name)
{
    m_title->setText(L10n::isolated(name)); // keeps "003 - …" in any script
    m_detail->setText(QStringLiteral("No audio file for this track"));
    idle();
}

void PlayerBar::showGone(const QString& name)
{
    m_title->setText(L10n::isolated(name)); // keeps "003 - …" in any script
    m_detail->setText(L10n::t(L10n::Key::trackGone));
    idle();
}

void PlayerBar::showUnplayable(const QString& name, const QString& why)
{
    m_title->setText(L10n::isolated(name)); // keeps "003 - …" in any script
    m_detail->setText(why);
    idle();
}

void PlayerBar::showNote(bool on, const QString& note)
{
    // Clearing a note restores "Playing" only if the status still shows that same note, so a
    // different note that replaced it stays.
    if (on)
        m_detail->setText(note);
    else if (m_detail->text() == note)
        m_detail->setText(QStringLiteral("Playing"));
}

void PlayerBar::showSoundLost(bool lost) { showNote(lost, L10n::t(L10n::Key::soundLost)); }

void PlayerBar::showNoSound(bool none) { showNote(none, L10n::t(L10n::Key::noSoundOutput)); }

void PlayerBar::showNotAnswering(bool notAnswering)
{
    showNote(notAnswering, L10n::t(L10n::Key::serverNotAnswering));
}

void PlayerBar::idle()
{
    static_cast<ArtView*>(m_art)->setImage(placeholder());
    m_elapsed->setText(QStringLiteral("0:00"));
    m_total->setText(QStringLiteral("0:00"));
    m_scrub->setFraction(0);
    setPlaySymbol(false, false);
}

void PlayerBar::tick(double position, double length)
{
    m_elapsed->setText(clock(position));
    // A zero or negative length gives a fraction of 0 instead of dividing by it; the position
    // itself is not clamped here.
    m_scrub->setFraction(length > 0 ? position / length : 0);
}
