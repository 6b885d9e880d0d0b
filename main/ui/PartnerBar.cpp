/*
 * Lays out a fixed-height bar by hand: the version label at the leading edge, the disclosure note
 * at the trailing edge, and between them as many link chips as fit, in list order. A chip click
 * passes its index through link() to openLink(), which opens only absolute http or https URLs with
 * a host. Layout is redone on resize, font change and direction change, and right-to-left mirrors
 * every x.
 */
#include "ui/PartnerBar.h"

#include "platform/DesktopHook.h"
#include "platform/Endpoints.h"
#include "platform/L10n.h"
#include "ui/AppInfo.h"
#include "ui/ChipButton.h"
#include "ui/Theme.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QUrl>

#include <algorithm>

namespace {

// The label is plain text in the theme font, muted through its WindowText colour; the caller
// places it.
QLabel* mutedLabel(const QString& text, qreal points, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::font(points));
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, Theme::textMuted());
    label->setPalette(pal);
    return label;
}

} // namespace

const QList<Partner>& PartnerBar::partners()
{
    // Built once, on the first call, and shared by the bar and linkChips(), so index i names the
    // same entry in both.
    static const QList<Partner> list = [] {
        // The invite link lives on the service's own web domain.
        const QString service = Endpoints::serviceDomain();
        return QList<Partner> {
            { QString::fromUtf8("DistroKid \u2014 7% off"), "https://distrokid.com/vip/seven/veloran",
                QColor(96, 165, 250), true },
            { QString::fromUtf8("Ditto \u2014 30 days free"), "https://dittomusic.com/en/?ref=veloran",
                QColor(52, 211, 153), true },
            { QString::fromUtf8("TikTok \u2014 ad credits"), "https://ads.tiktok.com/i18n/signup?ref=veloran",
                QColor(244, 114, 182), true },
            { QString::fromUtf8("Suno \u2014 free credits"), "https://" + service + "/invite/@veloran",
                QColor(167, 139, 250), true },
            { QString::fromUtf8("ElevenLabs \u2014 trial"), "https://elevenlabs.io/?from=veloran",
                QColor(34, 211, 238), true },
            { QStringLiteral("Studio headphones"),
                "https://www.amazon.com/s?k=studio+headphones&tag=veloran-20", QColor(255, 164, 28), true },
            { QString::fromUtf8("\u2615 Buy me a coffee"), "https://buymeacoffee.com/veloran",
                QColor(251, 191, 36), false },
        };
    }();
    return list;
}

PartnerBar::PartnerBar(QWidget* parent)
    : QWidget(parent)
{
    // paintEvent fills the whole rect, so Qt need not clear the bar before painting.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumHeight(fixedHeight);

    const QString version = AppInfo::version();
    m_version = mutedLabel(version, 9.5, this);
    m_version->setAccessibleName(QStringLiteral("Veloran version ") + version);

    const QList<Partner>& list = partners();
    for (int i = 0; i < list.size(); ++i) {
        auto* chip = new ChipButton(list[i].title, list[i].tint, this);
        chip->setToolTip(list[i].url);
        connect(chip, &QAbstractButton::clicked, this, [this, i] { open(i); });
        m_chips.append(chip);
    }

    m_note = mutedLabel(L10n::t(L10n::Key::partnerDisclosure), 9.5, this);
    m_note->setWordWrap(true);
    m_note->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

QList<QWidget*> PartnerBar::linkChips(QObject* context, const std::function<void(int)>& open)
{
    QList<QWidget*> chips;
    const QList<Partner>& list = partners();
    for (int i = 0; i < list.size(); ++i) {
        // These chips have no parent, and a layout that takes them reparents them; each connection
        // lives as long as `context`.
        auto* chip = new ChipButton(list[i].title, list[i].tint);
        chip->setToolTip(list[i].url);
        QObject::connect(chip, &QAbstractButton::clicked, context, [open, i] { open(i); });
        chips.append(chip);
    }
    return chips;
}

bool PartnerBar::openLink(const QString& link)
{
    const QUrl url(link, QUrl::StrictMode);
    // StrictMode rejects malformed input instead of repairing it; empty, relative and host-less
    // links such as "/path" or "mailto:x" return false.
    if (link.trimmed().isEmpty() || !url.isValid() || url.isRelative() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != "https" && scheme != "http")
        return false;
    return DesktopHook::open(url);
}

QString PartnerBar::link(int index) const
{
    // Negative or too-large indices give an empty string, which openLink() rejects.
    return index >= 0 && index < partners().size() ? partners().at(index).url : QString();
}

void PartnerBar::open(int index)
{
    openLink(link(index)); // an unknown index has no link: nothing opens
}

QSize PartnerBar::sizeHint() const { return { 800, fixedHeight }; }
QSize PartnerBar::minimumSizeHint() const { return { 0, fixedHeight }; }

bool PartnerBar::event(QEvent* event)
{
    if (event->type() == QEvent::LayoutDirectionChange || event->type() == QEvent::FontChange)
        fitChips();
    return QWidget::event(event);
}

void PartnerBar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    fitChips();
}

void PartnerBar::fitChips()
{
    // A bar that is not laid out yet is skipped; the next resize places everything.
    if (width() <= 1)
        return;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // Mirror x positions for right-to-left layouts.
    auto place = [&](QWidget* w, int x, int y, int wd, int ht) {
        w->setGeometry(rtl ? width() - x - wd : x, y, wd, ht);
    };
    const int h = height();

    const QSize versionSize = m_version->sizeHint();
    place(m_version, sideInset, (h - versionSize.height()) / 2, versionSize.width(), versionSize.height());

    // The disclosure: 272 wide, 5 clear of top and bottom. Its texts are
    // written to take at most two lines; the height is what those lines take
    // in the fonts that draw them (CJK and Devanagari fonts stand taller than
    // the Latin one).
    const int noteHeight = std::min(m_note->heightForWidth(noteWidth), h - 10);
    // The note sits noteWidth wide against the trailing inset; on a bar under 10 high noteHeight
    // goes negative, so the height is clamped to 0.
    const int noteX = width() - sideInset - noteWidth;
    place(m_note, noteX, (h - noteHeight) / 2, noteWidth, std::max(0, noteHeight));

    const int rowX = sideInset + versionSize.width() + 10;
    // room runs from the chip row's start to the note, keeping sideInset clear before the note.
    const int room = noteX - sideInset - rowX;
    int used = 0;
    bool allShown = true;
    // Chips show as a prefix: the first always, each later one only if all before it fit and the
    // total stays within room. With room 300, widths 120, 100, 90 and spacing 8: 120, 228, then
    // 326 > 300, so the third chip and every chip after it hide.
    for (int i = 0; i < m_chips.size(); ++i) {
        ChipButton* chip = m_chips[i];
        const int w = chip->sizeHint().width();
        bool visible;
        if (i == 0) {
            visible = true;
            used = w;
        } else {
            const int candidate = used + w + chipSpacing;
            visible = allShown && candidate <= room;
            if (visible)
                used = candidate;
        }
        allShown = allShown && visible;
        if (chip->isHidden() == visible)
            chip->setVisible(visible);
    }
    // Visible chips go left to right from rowX, centred vertically, and place() mirrors them.
    int x = rowX;
    for (ChipButton* chip : m_chips) {
        if (chip->isHidden())
            continue;
        const int w = chip->sizeHint().width();
        place(chip, x, (h - ChipButton::fixedHeight) / 2, w, ChipButton::fixedHeight);
        x += w + chipSpacing;
    }
}

void PartnerBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The opaque fill is what WA_OpaquePaintEvent relies on; a one-point border line then marks
    // the top edge.
    p.fillRect(rect(), Theme::bg());
    p.fillRect(QRect(0, 0, width(), 1), Theme::cardBorder());
}
