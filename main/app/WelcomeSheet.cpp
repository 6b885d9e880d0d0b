#include "app/WelcomeSheet.h"

#include "app/WindowPlacement.h"
#include "platform/DesktopHook.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "service/Session.h"
#include "ui/AccentButton.h"
#include "ui/ElidedLabel.h"
#include "ui/FlowStack.h"
#include "ui/Hairline.h"
#include "ui/Labels.h"
#include "ui/PartnerBar.h"
#include "ui/SegmentBar.h"
#include "ui/SlimScrollBar.h"
#include "ui/Theme.h"
#include "video/StoredAspect.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

using L10n::Key;
using Aspect = VideoEngine::Look::Aspect;

const QString shownKey = QStringLiteral("welcomeShown");
const QString separator = QStringLiteral("  \u00B7  ");

QLabel* note(const QString& text, qreal points, const QColor& colour)
{
    QLabel* label = Labels::themed(text, points, QFont::Normal, colour);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

// A bar with a segment for each case of `current`'s type (titled by its raw value, tagged by
// its index) and `current` selected, or the first case when it is none of them.
template <typename Case>
SegmentBar* caseBar(const Case& current)
{
    const auto& cases = Case::allCases();
    QList<SegmentBar::Item> items;
    for (int i = 0; i < int(cases.size()); ++i)
        items.append({ cases[i].rawValue(), i });
    const auto stored = std::find(cases.begin(), cases.end(), current);
    auto* bar = new SegmentBar(items, stored == cases.end() ? 0 : int(stored - cases.begin()));
    bar->setFixedHeight(28);
    return bar;
}

} // namespace

// ---- Stored choices --------------------------------------------------------

bool WelcomeSheet::hasBeenSeen() { return Settings::boolean(shownKey, false); }
void WelcomeSheet::setHasBeenSeen(bool seen) { Settings::setValue(shownKey, seen); }

double WelcomeSheet::fourMinuteMegabytes(Sound::Format format)
{
    switch (format) {
    case Sound::Format::wav:
        return 63.6;
    case Sound::Format::flac:
        return 36.0;
    case Sound::Format::alac:
        return 38.0;
    case Sound::Format::aac:
        return 7.6;
    case Sound::Format::mp3:
        break;
    }
    return Sound::MP3Rate::chosen().megabytesPerMinute() * 4;
}

QString WelcomeSheet::audioSize(Sound::Format format)
{
    return L10n::tf(Key::outSizePerTrack, { fourMinuteMegabytes(format) });
}

QString WelcomeSheet::videoSize(Aspect aspect)
{
    const QSizeF size = aspect.size();
    return L10n::tf(Key::outVideoSize, { int(std::lround(size.width())), int(std::lround(size.height())), videoMegabytes });
}

// ---- The window ----------------------------------------------------------

WelcomeSheet::WelcomeSheet(bool showingPartners, QWidget* parent)
    : QWidget(parent,
              (parent ? Qt::Dialog : Qt::Window) | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                  | Qt::WindowCloseButtonHint)
{
    // Opened over a window, it belongs to that window: it stays above it and
    // holds its input until it is closed.
    if (parent)
        setWindowModality(Qt::WindowModal);
    setObjectName(QStringLiteral("welcomeSheet"));
    setWindowTitle(L10n::t(Key::welcomeTitle));
    setAttribute(Qt::WA_DeleteOnClose, false);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Theme::bg());
    setPalette(pal);
    setAutoFillBackground(true);

    // The column scrolls when the screen is lower than the sheet's content
    // (a large text scale on a small screen).
    auto* body = new QWidget;
    body->setAutoFillBackground(false);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: 0; }"));
    SlimScrollBar::fit(m_scroll);
    m_scroll->viewport()->setAutoFillBackground(false);
    // Not a control: Tab goes through it to the controls it holds (and
    // scrolls each into view as it comes to it, FocusFollow).
    m_scroll->setFocusPolicy(Qt::NoFocus);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->setSizeConstraint(QLayout::SetNoConstraint);
    outer->addWidget(m_scroll);

    m_column = new QVBoxLayout(body);
    m_column->setSpacing(14);
    m_column->setContentsMargins(sideInset, 8 + 6, sideInset, 20);

    // 1–3. Heading, introduction, separator.
    // The heading wraps where a language needs more than one line for it.
    QLabel* hello = Labels::paragraph(L10n::t(Key::welcomeHello), 19, Theme::textPrimary(), 1.15, QFont::Bold);
    hello->setObjectName(QStringLiteral("welcomeHello"));
    m_column->addWidget(hello);
    // Lines far enough apart that marks above and below the letters keep
    // clear of the neighbouring lines.
    QLabel* blurb = Labels::paragraph(L10n::t(Key::welcomeBlurb), 12, Theme::textSecond(), 1.35);
    blurb->setObjectName(QStringLiteral("welcomeBlurb"));
    m_column->addWidget(blurb);
    m_column->addWidget(new Hairline);

    // 4–7. Audio: format bar, its note, and the MP3 rate row.
    m_column->addWidget(Labels::section(L10n::t(Key::outAudio)));
    m_audioBar = caseBar(Sound::Format::stored());
    m_audioBar->setObjectName(QStringLiteral("audioBar"));
    connect(m_audioBar, &SegmentBar::activated, this, &WelcomeSheet::audioChanged);
    m_column->addWidget(m_audioBar);

    m_audioNote = note({}, 10.5, Theme::textMuted());
    m_audioNote->setObjectName(QStringLiteral("audioNote"));
    m_column->addWidget(m_audioNote);

    m_rateRow = new QWidget;
    m_rateRow->setObjectName(QStringLiteral("rateRow"));
    auto* rateLayout = new QHBoxLayout(m_rateRow);
    rateLayout->setContentsMargins(0, 0, 0, 0);
    rateLayout->setSpacing(8);
    QLabel* rateLabel = Labels::themed(L10n::t(Key::outRate), 10.5);
    // 54 wide, or as wide as the word needs in the language.
    rateLabel->setFixedWidth(std::max(54, rateLabel->sizeHint().width()));
    rateLayout->addWidget(rateLabel, 0, Qt::AlignVCenter);
    QList<SegmentBar::Item> rates;
    for (const Sound::MP3Rate rate : Sound::MP3Rate::allCases())
        rates.append({ rate.title(), rate.rawValue() });
    m_rateBar = new SegmentBar(rates, Sound::MP3Rate::chosen().rawValue());
    m_rateBar->setObjectName(QStringLiteral("rateBar"));
    m_rateBar->setFixedHeight(SegmentBar::fixedHeight);
    connect(m_rateBar, &SegmentBar::activated, this, &WelcomeSheet::rateChanged);
    rateLayout->addWidget(m_rateBar, 1, Qt::AlignVCenter);
    m_column->addWidget(m_rateRow);

    // 8–10. Video: shape bar and its note.
    m_column->addWidget(Labels::section(L10n::t(Key::outVideo)));
    m_videoBar = caseBar(StoredAspect::read());
    m_videoBar->setObjectName(QStringLiteral("videoBar"));
    connect(m_videoBar, &SegmentBar::activated, this, &WelcomeSheet::videoChanged);
    m_column->addWidget(m_videoBar);

    m_videoNote = note({}, 10.5, Theme::textMuted());
    m_videoNote->setObjectName(QStringLiteral("videoNote"));
    m_column->addWidget(m_videoNote);

    // 11–13. Partner links with their disclosure.
    if (showingPartners) {
        m_column->addWidget(new Hairline);
        m_partners = new FlowStack;
        m_partners->setObjectName(QStringLiteral("partnerChips"));
        m_partners->setViews(PartnerBar::linkChips(this, [this](int i) { openPartner(i); }));
        m_column->addWidget(m_partners);
        QLabel* disclosure = Labels::paragraph(L10n::t(Key::partnerDisclosure), 9.5, Theme::textMuted(), 1.2);
        disclosure->setObjectName(QStringLiteral("partnerDisclosure"));
        m_column->addWidget(disclosure);
    }

    // 14. The start button.
    m_start = new AccentButton(L10n::t(Key::welcomeStart));
    m_start->setObjectName(QStringLiteral("welcomeStart"));
    m_start->setFixedHeight(38);
    connect(m_start, &AccentButton::clicked, this, &WelcomeSheet::done);
    m_column->addWidget(m_start);
    m_column->addStretch(1);
    m_scroll->setWidget(body);
    body->setAutoFillBackground(false);

    // Opened over a window: when that window takes the activation (a click
    // on it; the window manager hands it over although the sheet blocks its
    // input), the sheet takes it back, so Return and Escape still reach it.
    if (parent) {
        m_owner = parent->window();
        m_owner->installEventFilter(this);
    }

    refresh();
    fitHeight();

    // Centred over the window it belongs to, else on the screen; inside the
    // screen's available area either way.
    QScreen* screen = parent ? parent->window()->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        QRect frame(QPoint(), size());
        frame.moveCenter(parent ? parent->window()->frameGeometry().center() : screen->availableGeometry().center());
        const QRect room = screen->availableGeometry();
        frame.moveLeft(std::max(room.left(), std::min(frame.left(), room.right() - frame.width() + 1)));
        frame.moveTop(std::max(room.top(), std::min(frame.top(), room.bottom() - frame.height() + 1)));
        move(frame.topLeft());
    }
}

void WelcomeSheet::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    // The keyboard starts on the first choice, the audio format.
    m_audioBar->setFocus(Qt::OtherFocusReason);
}

void WelcomeSheet::keyPressEvent(QKeyEvent* e)
{
    // Return presses the start button, as a dialog's default button;
    // Escape closes the sheet as its close button does.
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (e->modifiers() == Qt::NoModifier || e->modifiers() == Qt::KeypadModifier) {
            if (!e->isAutoRepeat())
                m_start->animateClick();
            return;
        }
        break;
    case Qt::Key_Escape:
        if (e->modifiers() == Qt::NoModifier) {
            close();
            return;
        }
        break;
    default:
        break;
    }
    QWidget::keyPressEvent(e);
}

bool WelcomeSheet::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == m_owner && e->type() == QEvent::WindowActivate && isVisible() && isModal()) {
        QPointer<WelcomeSheet> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self && self->isVisible() && !self->isActiveWindow()) {
                self->raise();
                self->activateWindow();
            }
        });
    }
    return QWidget::eventFilter(watched, e);
}

int WelcomeSheet::roomHeight() const
{
    // The screen's available height, less the title bar and frame the window
    // manager adds.
    const QScreen* screen = m_owner ? m_owner->screen() : this->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return QWIDGETSIZE_MAX;
    const QMargins frame = WindowPlacement::assumedFrame();
    return std::max(1, screen->availableGeometry().height() - frame.top() - frame.bottom());
}

void WelcomeSheet::fitHeight()
{
    // The column's natural height at the window's width; never below the
    // minimum, never above the screen (the column then scrolls).
    const int content = m_column->hasHeightForWidth() ? m_column->heightForWidth(windowWidth)
                                                      : m_column->sizeHint().height();
    setFixedSize(windowWidth, std::min(std::max(minimumWindowHeight, content + 20), roomHeight()));
}

Sound::Format WelcomeSheet::selectedFormat() const
{
    const auto& cases = Sound::Format::allCases();
    const int tag = m_audioBar->selectedTag();
    return tag >= 0 && tag < int(cases.size()) ? cases[tag] : Sound::Format(Sound::Format::wav);
}

Aspect WelcomeSheet::selectedAspect() const
{
    const auto& cases = Aspect::allCases();
    const int tag = m_videoBar->selectedTag();
    return tag >= 0 && tag < int(cases.size()) ? cases[tag] : Aspect(Aspect::portrait);
}

void WelcomeSheet::refresh()
{
    const Sound::Format format = selectedFormat();
    m_rateRow->setVisible(format == Sound::Format::mp3);
    const Aspect aspect = selectedAspect();
    m_audioNote->setText(audioSize(format) + separator
                         + L10n::t(format.isLossless() ? Key::outLossless : Key::outLossy));
    Key use = Key::outPortraitFor;
    if (aspect == Aspect::square)
        use = Key::outSquareFor;
    else if (aspect == Aspect::landscape)
        use = Key::outLandscapeFor;
    m_videoNote->setText(videoSize(aspect) + separator + L10n::t(use));
    // The rate row comes and goes with MP3: the window follows the column.
    if (m_start)
        fitHeight();
}

// ---- Actions ---------------------------------------------------------------

void WelcomeSheet::audioChanged()
{
    Sound::Format::setStored(selectedFormat());
    refresh();
    Q_EMIT choiceStored();
}

void WelcomeSheet::rateChanged()
{
    Sound::MP3Rate::setChosen(Sound::MP3Rate::fromRawValue(m_rateBar->selectedTag()).value_or(Sound::MP3Rate::v320));
    refresh();
    Q_EMIT choiceStored();
}

void WelcomeSheet::videoChanged()
{
    StoredAspect::write(selectedAspect());
    refresh();
    Q_EMIT choiceStored();
}

void WelcomeSheet::openPartner(int index)
{
    const auto partner = safeAt(PartnerBar::partners(), index);
    if (!partner)
        return;
    const QUrl url(partner->url, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return;
    DesktopHook::open(url);
}

void WelcomeSheet::done()
{
    setHasBeenSeen(true);
    Session::shared().postOutputSettingsChanged();
    close();
}
