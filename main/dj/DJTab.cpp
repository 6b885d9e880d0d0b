#include "dj/DJTab.h"

#include "dj/Analyse.h"
#include "dj/DJSetModel.h"
#include "dj/Filters.h"
#include "dj/SetCurveView.h"
#include "dj/SetOrder.h"
#include "dj/TurntableView.h"
#include "ui/PlayerBar.h"
#include "audio/TrackPlayer.h"
#include "audio/AudioFile.h"
#include "mastering/WatermarkPanel.h"
#include "platform/DescribedFailure.h"
#include "platform/DesktopHook.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "service/Library.h"
#include "service/Session.h"
#include "ui/AccentButton.h"
#include "ui/CardView.h"
#include "ui/ElidedLabel.h"
#include "ui/FilePanel.h"
#include "ui/FlippedView.h"
#include "ui/FlowStack.h"
#include "ui/Hairline.h"
#include "ui/Labels.h"
#include "ui/MenuChip.h"
#include "ui/PaneChrome.h"
#include "ui/PaneScroll.h"
#include "ui/PaneTable.h"
#include "ui/SegmentBar.h"
#include "ui/SlimScrollBar.h"
#include "ui/TextButton.h"
#include "ui/Theme.h"
#include "ui/ToggleChip.h"

#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <QCoreApplication>

#include <algorithm>
#include <cmath>

using L10n::Key;

namespace {

const QString outputKey = QStringLiteral("djOutputFolder");
constexpr int stackInset = 16;
constexpr int barInset = 14;

// Numbers with units keep their order inside right-to-left text.
using L10n::isolated;

// A mix's length as the card shows it: whole minutes and seconds, cut toward
// zero, minutes never wrapped into hours.
QString clock(double seconds)
{
    const auto d = qint64(std::isfinite(seconds) && seconds > 0 ? std::min(seconds, 1e12) : 0.0);
    return QString::asprintf("%lld:%02lld", d / 60, d % 60);
}

// Whether a run ended by its stop (it threw Stopped), as against a failure.
bool endedByStop(const std::exception_ptr& failure)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const Stopped&) {
        return true;
    } catch (...) {
    }
    return false;
}

void setLabel(QLabel* label, const QString& text)
{
    label->setText(text);
    label->setToolTip(text);
}

} // namespace

// ---- Runs ---------------------------------------------------------------------

DJTab::Analyser DJTab::defaultAnalyser()
{
    return [](const QUrl& file, const StopToken& stop) { return DJ::analyse(file, std::nullopt, &stop); };
}

DJTab::Renderer DJTab::defaultRenderer()
{
    return [](const std::vector<DJ::Analysis>& set, const DJ::MixSettings& settings, const QString& folder,
              const DJ::Progress& progress, const StopToken& stop) {
        return DJ::render(set, settings, folder, QStringLiteral("Veloran DJ Mix"), progress, &stop);
    };
}

void DJTab::setAnalyser(Analyser analyser) { analyser_ = analyser ? std::move(analyser) : defaultAnalyser(); }
void DJTab::setRenderer(Renderer renderer) { renderer_ = renderer ? std::move(renderer) : defaultRenderer(); }

// ---- Making -------------------------------------------------------------------

DJTab::DJTab(QWidget* parent)
    : QWidget(parent)
    , analyser_(defaultAnalyser())
    , renderer_(defaultRenderer())
{
    setObjectName(QStringLiteral("DJTab"));
    folderLabel_ = new ElidedLabel(QString(), Qt::ElideLeft);
    countLabel_ = Labels::themed(QString(), 11, QFont::Normal, Theme::textPrimary());
    analyseButton_ = new AccentButton;
    progress_ = new QProgressBar;
    statusLabel_ = new ElidedLabel(QString(), Qt::ElideRight);
    mixProgress_ = new QProgressBar;
    mixStatus_ = new ElidedLabel(QString(), Qt::ElideRight);
    table_ = new PaneTable;
    curve_ = new SetCurveView;
    blendBar_ = new SegmentBar;
    formatChip_ = new MenuChip;
    orderChip_ = new MenuChip;
    lengthChip_ = new MenuChip;
    tempoBar_ = new SegmentBar;
    levelChip_ = new ToggleChip;
    fadeChip_ = new ToggleChip;
    pitchChip_ = new ToggleChip;
    keyChip_ = new ToggleChip;
    sweepChip_ = new ToggleChip;
    watermarkPanel_ = new WatermarkPanel(QStringLiteral("dj"), L10n::t(Key::wmNoteDJ));
    playerBar_ = new PlayerBar(this);
    player_ = new TrackPlayer(this);
    renderButton_ = new AccentButton;
    deck_ = new TurntableView;
    specLabel_ = new ElidedLabel(QString(), Qt::ElideMiddle);
    subLabel_ = new ElidedLabel(QString(), Qt::ElideMiddle);
    outputLabel_ = new ElidedLabel(QString(), Qt::ElideLeft);
    folder_ = Session::shared().destination().toLocalFile();
    model_ = new DJSetModel(table_);

    build();
    wirePlayer();
    connect(&Session::shared(), &Session::destinationChanged, this, [this] {
        if (running_)
            return;
        folder_ = Session::shared().destination().toLocalFile();
        scan();
    });
    scan();
    // Quitting stops the run going outright (the file being read, the mix
    // being made); the pane goes away after.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { runs_.stop(); });
}

DJTab::~DJTab()
{
    // Nothing of the run may reach a pane that is going away: its reports are
    // dropped and the run stops outright at its next check (the file in hand
    // at the analysis's next check, not at its end).
    runs_.shutDown();
}

QWidget* DJTab::buildBoxCard()
{
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);

    auto* folderRow = new QHBoxLayout;
    folderRow->setSpacing(10);
    folderLabel_->setFont(Theme::font(10));
    Labels::setColour(folderLabel_, Theme::textSecond());
    auto* choose = new TextButton(L10n::t(Key::chooseFolder));
    choose->setObjectName(QStringLiteral("djChooseFolder"));
    connect(choose, &QPushButton::clicked, this, &DJTab::chooseFolder);
    chooseButton_ = choose;
    folderRow->addWidget(folderLabel_, 1);
    folderRow->addWidget(choose, 0);
    rows->addLayout(folderRow);

    auto* buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(12);
    analyseButton_->setFixedSize(150, 32);
    connect(analyseButton_, &QPushButton::clicked, this, &DJTab::analyseOrStop);
    // A long count ("… read — a part of the box") wraps beside the button rather than being cut.
    countLabel_->setWordWrap(true);
    countLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    buttonRow->addWidget(analyseButton_, 0);
    buttonRow->addWidget(countLabel_, 1);
    rows->addLayout(buttonRow);

    PaneChrome::setUpRunBar(progress_);
    rows->addWidget(progress_);

    statusLabel_->setFont(Theme::font(10.5));
    Labels::setColour(statusLabel_, Theme::textMuted());
    rows->addWidget(statusLabel_);

    for (ElidedLabel* label : {folderLabel_, statusLabel_}) {
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    folderLabel_->setObjectName(QStringLiteral("mayTruncate"));
    return CardView::titled(L10n::t(Key::djBox), content);
}

QWidget* DJTab::buildSetCard()
{
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(10);
    curve_->setFixedHeight(54);
    rows->addWidget(curve_);

    table_->setModel(model_);
    table_->setFixedHeight(190);
    PaneChrome::setUpListTable(table_);
    table_->verticalHeader()->setMinimumSectionSize(20);
    table_->verticalHeader()->setDefaultSectionSize(20);
    QHeaderView* header = table_->horizontalHeader();
    header->setMinimumSectionSize(20);
    header->setFont(Theme::font(10, QFont::Medium));
    header->setFixedHeight(22);
    // The narrow columns are as wide as their heads need in the language
    // shown ("Тональность", "Energie"): 4 of padding before the title and 6
    // after it.
    const int widths[] = {22, 150, 46, 40, 52};
    const QFontMetrics headMetrics(header->font());
    for (int c = 0; c < 5; ++c) {
        const QString title = model_->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        header->resizeSection(c, c == 1 ? widths[c] : std::max(widths[c], headMetrics.horizontalAdvance(title) + 4 + 6));
    }
    // The track column takes whatever the others leave.
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    const auto hex = [](const QColor& c) { return c.name(QColor::HexArgb); };
    table_->setStyleSheet(
        QStringLiteral("QTableView { background: transparent; border: 0; }"
                       "QTableView::item { padding-left: 4px; padding-right: 4px; border: 0; }"
                       "QHeaderView { background: transparent; border: 0; }"
                       "QHeaderView::section { background: transparent; color: %1; border: 0;"
                       " border-bottom: 1px solid %2; padding-left: 4px; padding-right: 4px; }")
            .arg(hex(Theme::textMuted()), hex(Theme::cardBorder())));
    // The row numbers run to three digits ("100"): "#" is at least as wide as
    // three of the widest digit in its cells' font, with the cells' padding
    // and margins as the style lays them out.
    QStyleOptionViewItem number;
    number.initFrom(table_);
    number.features |= QStyleOptionViewItem::HasDisplay;
    number.font = DJSetModel::cellFont(0);
    number.fontMetrics = QFontMetrics(number.font);
    QChar widest = QLatin1Char('0');
    for (char digit = '1'; digit <= '9'; ++digit)
        if (number.fontMetrics.horizontalAdvance(QLatin1Char(digit)) > number.fontMetrics.horizontalAdvance(widest))
            widest = QLatin1Char(digit);
    number.text = QString(3, widest);
    const QSize numbers = table_->style()->sizeFromContents(QStyle::CT_ItemViewItem, &number, QSize(), table_);
    header->resizeSection(0, std::max(header->sectionSize(0), numbers.width()));
    table_->viewport()->setAutoFillBackground(false);
    SlimScrollBar::fit(table_);
    rows->addWidget(table_);
    return CardView::titled(L10n::t(Key::djSet), content);
}

QWidget* DJTab::buildMixCard()
{
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(10);
    rows->addLayout(buildDeckRow());
    rows->addWidget(new Hairline);
    rows->addWidget(buildMixChips());
    addBlendAndTempoRows(rows);
    rows->addWidget(buildToggles());
    addRenderRows(rows);
    return CardView::titled(L10n::t(Key::djMix), content);
}

// The deck and its readout.
QHBoxLayout* DJTab::buildDeckRow()
{
    auto* deckRow = new QHBoxLayout;
    deckRow->setSpacing(14);
    deck_->setFixedSize(104, 104);
    connect(deck_, &TurntableView::clicked, this, &DJTab::renderOrStop);
    auto* readout = new QVBoxLayout;
    readout->setSpacing(3);
    specLabel_->setFont(Theme::mono(11));
    Labels::setColour(specLabel_, Theme::textPrimary());
    subLabel_->setFont(Theme::mono(9.5));
    Labels::setColour(subLabel_, Theme::textMuted());
    readout->addStretch(1);
    readout->addWidget(specLabel_);
    readout->addWidget(subLabel_);
    readout->addStretch(1);
    deckRow->addWidget(deck_, 0, Qt::AlignVCenter);
    deckRow->addLayout(readout, 1);
    return deckRow;
}

// Order, length and format.
FlowStack* DJTab::buildMixChips()
{
    orderChip_->setOffTag(-1);
    orderChip_->setItems({{L10n::t(Key::djOrderEnergy), 0},
                          {L10n::t(Key::djOrderKey), 1},
                          {L10n::t(Key::djOrderShuffle), 2},
                          {L10n::t(Key::djOrderListed), 3}});
    orderChip_->setSelectedTag(0);
    orderChip_->setToolTip(L10n::t(Key::djOrder));
    connect(orderChip_, &MenuChip::activated, this, [this](int) { reorder(); });

    lengthChip_->setOffTag(-1);
    lengthChip_->setItems({{L10n::t(Key::djLengthAll), 0},
                           {QStringLiteral("~30 min"), 30},
                           {QStringLiteral("~60 min"), 60},
                           {QStringLiteral("~90 min"), 90}});
    lengthChip_->setSelectedTag(0);
    lengthChip_->setToolTip(L10n::t(Key::djLength));
    connect(lengthChip_, &MenuChip::activated, this, [this](int) { reorder(); });

    formatChip_->setOffTag(-1);
    QList<MenuChip::Item> formats;
    const auto& all = Sound::Format::allCases();
    for (std::size_t i = 0; i < all.size(); ++i)
        formats.append({all[i].rawValue(), int(i)});
    formatChip_->setItems(formats);
    const auto stored = std::find(all.begin(), all.end(), Sound::Format::stored());
    formatChip_->setSelectedTag(stored == all.end() ? 0 : int(stored - all.begin()));
    formatChip_->setToolTip(L10n::t(Key::format));
    connect(formatChip_, &MenuChip::activated, this, [this](int) {
        formatPicked_ = true;
        formatChanged();
    });

    // A language with long words takes a second line rather than cut a chip.
    auto* chipRow = new FlowStack;
    chipRow->setObjectName(QStringLiteral("djMixChips"));
    chipRow->setViews({orderChip_, lengthChip_, formatChip_});
    return chipRow;
}

// The blend and tempo rows: their labels share the width of the wider word.
void DJTab::addBlendAndTempoRows(QVBoxLayout* rows)
{
    const QFont labelFont = Theme::font(9.5, QFont::ExtraBold);
    const QFontMetricsF metrics(labelFont);
    const double measured = std::ceil(std::max(metrics.horizontalAdvance(L10n::t(Key::djBlend)),
                                               metrics.horizontalAdvance(L10n::t(Key::djPull))));
    const int labelWidth = measured <= 40 ? 46 : int(std::min(measured + 6, 96.0));
    const auto barRow = [&](Key title, SegmentBar* bar) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* label = new ElidedLabel(L10n::t(title), Qt::ElideRight);
        label->setFont(labelFont);
        Labels::setColour(label, Theme::textMuted());
        label->setFixedWidth(labelWidth);
        bar->setFixedHeight(SegmentBar::fixedHeight);
        row->addWidget(label, 0, Qt::AlignVCenter);
        row->addWidget(bar, 1, Qt::AlignVCenter);
        rows->addLayout(row);
    };
    QList<SegmentBar::Item> blends;
    for (int s : {4, 8, 12, 16, 24})
        blends.append({QString::number(s) + QStringLiteral("s"), s});
    blendBar_->setItems(blends);
    blendBar_->setSelectedTag(8);
    barRow(Key::djBlend, blendBar_);
    QList<SegmentBar::Item> pulls{{L10n::t(Key::djPullNone), 0}};
    for (int p : {6, 12, 20})
        pulls.append({QStringLiteral("±") + QString::number(p) + QStringLiteral("%"), p});
    tempoBar_->setItems(pulls);
    tempoBar_->setSelectedTag(6);
    tempoBar_->setToolTip(L10n::t(Key::djMatchTempo));
    barRow(Key::djTempoRange, tempoBar_);
}

// The toggles, flowing onto a second line when the card is narrow.
FlowStack* DJTab::buildToggles()
{
    const struct {
        ToggleChip* chip;
        Key title;
        Key tip;
        bool lit;
    } toggles[] = {
        {levelChip_, Key::djLevelsShort, Key::djLevelMatch, true},
        {sweepChip_, Key::djBassShort, Key::djSweep, true},
        {fadeChip_, Key::djFadesShort, Key::djFadeEdges, true},
        {pitchChip_, Key::djKeepKeyShort, Key::djKeepKey, true},
        {keyChip_, Key::djNudgeShort, Key::djNudge, false},
    };
    QList<QWidget*> chips;
    for (const auto& t : toggles) {
        t.chip->setText(L10n::t(t.title));
        t.chip->setToolTip(L10n::t(t.tip));
        t.chip->setLit(t.lit);
        connect(t.chip, &QAbstractButton::clicked, this, [this, chip = t.chip] { chipToggled(chip); });
        chips << t.chip;
    }
    auto* flow = new FlowStack;
    flow->setObjectName(QStringLiteral("djChips"));
    flow->setViews(chips);
    return flow;
}

// The render button, the render's progress under it, and its status.
void DJTab::addRenderRows(QVBoxLayout* rows)
{
    renderButton_->setFixedHeight(38);
    connect(renderButton_, &QPushButton::clicked, this, &DJTab::renderOrStop);
    rows->addWidget(renderButton_);
    // The render's progress shows under the button that started it.
    PaneChrome::setUpRunBar(mixProgress_);
    rows->addWidget(mixProgress_);
    mixStatus_->setFont(Theme::font(10.5));
    Labels::setColour(mixStatus_, Theme::textMuted());
    mixStatus_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    mixStatus_->setObjectName(QStringLiteral("mayTruncate"));
    rows->addWidget(mixStatus_);
}

QWidget* DJTab::buildOutputCard()
{
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    outputLabel_->setFont(Theme::font(9.5));
    Labels::setColour(outputLabel_, Theme::textSecond());
    auto* choose = new TextButton(L10n::t(Key::choose));
    choose->setObjectName(QStringLiteral("djChooseOutput"));
    connect(choose, &QPushButton::clicked, this, &DJTab::chooseOutput);
    row->addWidget(outputLabel_, 1);
    row->addWidget(choose, 0);
    rows->addLayout(row);
    return CardView::titled(L10n::t(Key::output), content);
}

void DJTab::build()
{
    const PaneScroll::Column column = PaneScroll::column(this, stackInset, 14);
    QWidget* document = column.document;
    stack_ = column.stack;
    stack_->addWidget(buildBoxCard());
    stack_->addWidget(buildSetCard());
    stack_->addWidget(buildMixCard());
    stack_->addWidget(CardView::titled(L10n::t(Key::wmSection), watermarkPanel_));
    stack_->addWidget(buildOutputCard());
    stack_->addStretch(1);
    scroll_ = PaneScroll::install(this, document);

    // Labels that may be cut keep their room small, so long paths never widen the pane.
    for (ElidedLabel* label : {specLabel_, subLabel_, outputLabel_}) {
        label->setObjectName(QStringLiteral("mayTruncate"));
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }

    // The player bar floats over the column's foot, hidden until a mix is
    // finished; opaque, so the cards scrolling under it do not show through.
    playerBar_->plate()->fill = Theme::card();
    playerBar_->hide();
    playerBar_->raise();
    updateChrome();
}

void DJTab::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    placePlayerBar();
}

bool DJTab::eventFilter(QObject* watched, QEvent* event)
{
    // The bar grows and shrinks with a note that wraps.
    if (watched == playerBar_ && event->type() == QEvent::LayoutRequest)
        placePlayerBar();
    return QWidget::eventFilter(watched, event);
}

void DJTab::placePlayerBar()
{
    const int w = std::max(0, width() - 2 * barInset);
    const int h = playerBar_->hasHeightForWidth() ? playerBar_->heightForWidth(w) : playerBar_->sizeHint().height();
    playerBar_->setGeometry(barInset, height() - barInset - h, w, h);
    playerBar_->raise();
    // The last card can still be scrolled clear of the bar.
    const int bottom = playerBar_->isVisibleTo(this) ? stackInset + h + barInset : stackInset;
    stack_->setContentsMargins(stackInset, stackInset, stackInset, bottom);
}

// ---- The player ---------------------------------------------------------------

QString DJTab::mixName() const { return playerMix_ ? QFileInfo(playerMix_->url.toLocalFile()).fileName() : QString(); }

void DJTab::wirePlayer()
{
    playerBar_->onPlayPause = [this] { togglePlay(); };
    playerBar_->onNext = [this] { jump(1); };
    playerBar_->onPrevious = [this] { jump(-1); };
    playerBar_->onSeek = [this](double fraction) {
        if (player_->duration() <= 0)
            return;
        player_->seekToFraction(fraction);
        playerBar_->tick(player_->time(), player_->duration());
    };
    player_->onFinish = [this] {
        if (playerMix_)
            playerBar_->show(mixName(), QImage(), player_->duration(), false);
        playerBar_->tick(player_->time(), player_->duration());
    };
    player_->onSoundChanged = [this] { showSound(); };
    playerBar_->installEventFilter(this);
    // The bar follows the mix only while it plays: an idle pane (and the app
    // on any other pane) is not woken twice a second for nothing.
    playerTimer_ = new QTimer(this);
    playerTimer_->setInterval(500);
    connect(playerTimer_, &QTimer::timeout, this, [this] {
        if (!player_->isPlaying()) {
            playerTimer_->stop();
            return;
        }
        playerBar_->tick(player_->time(), player_->duration());
        showSound();
    });
}

void DJTab::followPlayback()
{
    if (player_->isPlaying() && !playerTimer_->isActive())
        playerTimer_->start();
}

void DJTab::togglePlay()
{
    if (!playerMix_)
        return;
    const bool wasPlaying = player_->isPlaying();
    if (wasPlaying)
        player_->pause();
    else
        player_->play(playerMix_->url);
    playerBar_->show(mixName(), QImage(), player_->duration(), !wasPlaying && player_->isPlaying());
    if (player_->isPlaying())
        showSound();
    followPlayback();
}

void DJTab::showSound()
{
    playerBar_->showSoundLost(player_->isSoundLost());
    playerBar_->showNoSound(player_->hasNoSound());
    playerBar_->showNotAnswering(player_->isServerNotAnswering());
}

QList<double> DJTab::jumpMarks(const DJ::Mix& mix, double duration)
{
    QList<double> marks{0.0};
    for (const DJ::Move& move : mix.moves)
        marks << std::max(0.0, move.atSeconds - 4);
    marks << duration - 1;
    return marks;
}

double DJTab::jumpTarget(const QList<double>& marks, double now, int step)
{
    if (step >= 1) {
        for (double mark : marks)
            if (mark > now + 1)
                return mark;
        return marks.isEmpty() ? 0.0 : marks.last();
    }
    double target = 0;
    for (double mark : marks)
        if (mark < now - 1)
            target = mark;
    return target;
}

void DJTab::jump(int step)
{
    if (!playerMix_ || player_->duration() <= 0)
        return;
    const double duration = player_->duration();
    const double target = jumpTarget(jumpMarks(*playerMix_, duration), player_->time(), step);
    player_->seekToFraction(target / duration);
    if (!player_->isPlaying()) {
        player_->play(playerMix_->url);
        player_->seekToFraction(target / duration);
        playerBar_->show(mixName(), QImage(), duration, true);
    }
    playerBar_->tick(player_->time(), player_->duration());
    followPlayback();
}

// ---- Listing ------------------------------------------------------------------

void DJTab::refresh()
{
    // The first-run sheet may store its format after the pane was made: until
    // the user picks one here, the chip follows the stored choice.
    if (!formatPicked_ && !running_) {
        const auto& all = Sound::Format::allCases();
        const auto stored = std::find(all.begin(), all.end(), Sound::Format::stored());
        formatChip_->setSelectedTag(stored == all.end() ? 0 : int(stored - all.begin()));
        updateReadout();
    }
    if (!running_ && set_.empty())
        scan();
}

void DJTab::performPrimaryAction()
{
    if (set_.empty())
        analyseOrStop();
    else
        renderOrStop();
}

void DJTab::scan()
{
    // What the status line says of the last read (its keys, where it
    // stopped, that nothing could be read) goes with the set it read, and
    // with the box it read; while a run goes, the line is the run's.
    if (!running_ && (!set_.empty() || partialOf_ || folder_ != listedFolder_))
        setLabel(statusLabel_, QString());
    QStringList unusable, notRegular;
    box_ = Library::audioFilesIn(folder_, &unusable, &notRegular);
    listedFolder_ = folder_;
    // What has a track's name but is left out (a name no path can carry, a
    // pipe, a socket, a device) is told under the box, its names in the tool
    // tip (the first six); a run's own line is not taken over.
    if (!running_) {
        const Library::LeftOut left = Library::leftOut(unusable, notRegular);
        const QString note = left.summary.isEmpty() ? QString() : QStringLiteral("⚠ ") + left.summary;
        if (!note.isEmpty() || (!boxNote_.isEmpty() && statusLabel_->text() == boxNote_)) {
            statusLabel_->setText(note);
            statusLabel_->setToolTip(left.toolTip());
        }
        boxNote_ = note;
    }

    raw_.clear();
    set_.clear();
    partialOf_.reset();
    if (playerMix_) {
        // The player would otherwise hold a mix the pane no longer offers.
        dropMix();
    }
    reloadTable();
    curve_->setSet({});
    updateChrome();
}

void DJTab::reloadTable() { model_->setTracks(set_); }

QString DJTab::outputFolder()
{
    const QString stored = Settings::string(outputKey);
    if (!stored.isEmpty() && QDir().mkpath(stored))
        return QDir::cleanPath(stored);
    return QDir(Session::shared().destination().toLocalFile()).filePath(QStringLiteral("DJ"));
}

void DJTab::chooseFolder()
{
    FilePanel::Options options;
    options.name = QStringLiteral("djChooseFolder");
    options.startIn = folder_;
    options.acceptLabel = QStringLiteral("Choose");
    options.readOnly = true;
    if (const auto chosen = FilePanel::folder(window(), options))
        takeFolder(*chosen);
}

void DJTab::takeFolder(const QString& folder)
{
    folder_ = QDir::cleanPath(folder);
    scan();
}

void DJTab::chooseOutput()
{
    FilePanel::Options options;
    options.name = QStringLiteral("djChooseOutput");
    options.startIn = outputFolder();
    if (const auto chosen = FilePanel::folder(window(), options))
        takeOutputFolder(*chosen);
}

void DJTab::takeOutputFolder(const QString& folder)
{
    Settings::setValue(outputKey, QDir::cleanPath(folder));
    updateChrome();
}

// ---- Chrome and readout -----------------------------------------------------

void DJTab::updateChrome()
{
    folderLabel_->setText(QDir::toNativeSeparators(folder_));
    folderLabel_->setToolTip(folderLabel_->text());
    outputLabel_->setText(QDir::toNativeSeparators(outputFolder()));
    outputLabel_->setToolTip(outputLabel_->text());

    if (!set_.empty() && partialOf_)
        countLabel_->setText(L10n::tf(Key::djPartialSet, {int(set_.size()), *partialOf_}));
    else if (!set_.empty())
        countLabel_->setText(QString::number(set_.size()) + QLatin1Char(' ') + L10n::t(Key::djInTheSet)
                             + QStringLiteral(" · ")
                             + isolated(DJ::tempoText(DJ::medianBPM(set_)) + QStringLiteral(" BPM")));
    else
        countLabel_->setText(QString::number(box_.size()) + QLatin1Char(' ') + L10n::t(Key::djTracksInBox));

    analyseButton_->setText(running_ ? L10n::t(Key::stop) : L10n::t(Key::djAnalyse));
    analyseButton_->setDanger(running_);
    PaneChrome::setUsable(analyseButton_, !box_.isEmpty() || running_);

    renderButton_->setText(running_ ? L10n::t(Key::stop) : L10n::t(Key::djRender));
    renderButton_->setDanger(running_);
    PaneChrome::setUsable(renderButton_, !set_.empty() || running_);

    for (QWidget* control : std::initializer_list<QWidget*>{orderChip_, lengthChip_, formatChip_, blendBar_, tempoBar_,
                                                            levelChip_, sweepChip_, fadeChip_, pitchChip_, keyChip_})
        PaneChrome::setUsable(control, !running_);
    updateReadout();
}

int DJTab::lengthMinutes() const { return std::max(0, lengthChip_->selectedTag()); }

DJ::Ordering DJTab::ordering() const
{
    return DJ::orderingFromRawValue(orderChip_->selectedTag()).value_or(DJ::Ordering::energyArc);
}

std::vector<DJ::Analysis> DJTab::trimmed() const
{
    const int minutes = lengthMinutes();
    return DJ::trim(set_, minutes > 0 ? std::optional<int>(minutes) : std::nullopt);
}

void DJTab::updateReadout()
{
    const auto& formats = Sound::Format::allCases();
    const int index = formatChip_->selectedTag();
    const Sound::Format format = index >= 0 && index < int(formats.size()) ? formats[std::size_t(index)]
                                                                           : Sound::Format(Sound::Format::wav);
    if (finished_) {
        setLabel(specLabel_, mixName());
        setLabel(subLabel_, isolated(clock(finished_->duration)) + QStringLiteral(" · ")
                                + isolated(DJ::tempoText(finished_->bpm) + QStringLiteral(" BPM")) + QStringLiteral(" · ")
                                + QString::number(finished_->moves.size() + 1) + QLatin1Char(' ')
                                + L10n::t(Key::djInTheSet));
    } else if (!set_.empty()) {
        // The tracks the length limit keeps, and their own length in whole
        // minutes.
        const std::vector<DJ::Analysis> kept = trimmed();
        double total = 0;
        for (const DJ::Analysis& a : kept)
            total += a.duration;
        setLabel(specLabel_, QString::number(kept.size()) + QLatin1Char(' ') + L10n::t(Key::djInTheSet)
                                 + QStringLiteral(" · ")
                                 + isolated(QString::number(qint64(total / 60)) + QStringLiteral(" min")));
        setLabel(subLabel_, isolated(DJ::tempoText(DJ::medianBPM(kept)) + QStringLiteral(" BPM")) + QStringLiteral(" · ")
                                + format.rawValue());
    } else {
        setLabel(specLabel_, QString::number(box_.size()) + QLatin1Char(' ') + L10n::t(Key::djTracksInBox));
        setLabel(subLabel_, L10n::t(Key::djReadTheBoxFirst));
    }
    // Figures line up in the fixed-width face; the hint is a sentence, set in
    // the text face so it fits the readout in every language.
    subLabel_->setFont(finished_ || !set_.empty() ? Theme::mono(9.5) : Theme::font(9.5));
    subLabel_->setMaximumLines(1);
    subLabel_->setCutFirst(QString());
}

DJ::MixSettings DJTab::mixSettings() const
{
    DJ::MixSettings s;
    s.crossfade = blendBar_->selectedTag();
    s.filterSweep = sweepChip_->isLit();
    s.levelMatch = levelChip_->isLit();
    s.fadeEdges = fadeChip_->isLit();
    s.maxStretch = tempoBar_->selectedTag() / 100.0;
    s.matchTempo = s.maxStretch > 0;
    const auto& formats = Sound::Format::allCases();
    const int index = formatChip_->selectedTag();
    s.format = index >= 0 && index < int(formats.size()) ? formats[std::size_t(index)]
                                                         : Sound::Format(Sound::Format::wav);
    s.preservePitch = pitchChip_->isLit();
    s.keyNudge = keyChip_->isLit() ? 2 : 0;
    s.watermark = WatermarkSettings::stored(QStringLiteral("dj"));
    return s;
}

void DJTab::chipToggled(ToggleChip* chip)
{
    chip->setLit(!chip->isLit());
    if (chip == pitchChip_)
        reorder();
}

void DJTab::formatChanged() { updateReadout(); }

// ---- The set ------------------------------------------------------------------

void DJTab::adopt(const std::vector<DJ::Analysis>& analyses, std::optional<int> partialOf)
{
    raw_ = analyses;
    // Matching always starts from the keys as read, so a key never moves
    // further than one pull from what the analysis heard.
    set_ = DJ::order(DJ::asMixed(raw_, mixSettings()), ordering());
    partialOf_ = partialOf;
    curve_->setSet(set_);
    reloadTable();
    updateChrome();
}

void DJTab::reorder()
{
    if (set_.empty() || running_)
        return;
    set_ = DJ::order(DJ::asMixed(raw_, mixSettings()), ordering());
    curve_->setSet(trimmed());
    reloadTable();
    updateChrome();
}

// ---- Stopping -----------------------------------------------------------------

void DJTab::stopRun()
{
    // Either "Stop" stops the run that is going: a render at its next check,
    // an analysis once the file in hand is read.
    if (rendering_)
        runs_.stop();
    else
        runs_.stopAfterCurrent();
}

// ---- The analysis run ---------------------------------------------------------

void DJTab::dropMix()
{
    finished_.reset();
    playerMix_.reset();
    player_->stop();
    playerBar_->hide();
    placePlayerBar();
}

void DJTab::showRunStarted()
{
    QProgressBar* bar = rendering_ ? mixProgress_ : progress_;
    bar->setValue(0);
    bar->show();
    updateReadout();
    deck_->setProgress(0);
    deck_->start();
    updateChrome();
}

void DJTab::analyseOrStop()
{
    if (running_) {
        stopRun();
        return;
    }
    if (box_.isEmpty())
        return;
    partialOf_.reset();
    running_ = true;
    rendering_ = false;
    showRunStarted();

    QList<QUrl> files;
    for (const QString& file : box_)
        files << QUrl::fromLocalFile(file);
    const Analyser analyser = analyser_;
    runs_.start(
        [this, files, analyser](const RunHost::Run& run) {
            return DJ::readBox(
                files, run.stop(),
                [this, &run](int index, int count, const QUrl& file) {
                    run.post([this, index, count, file] { analysisProgress(index, count, file); });
                },
                analyser);
        },
        [this](const DJ::BoxRead& read) { analysisEnds(read); },
        [this](std::exception_ptr failure) {
            // Nothing of the box is kept from a read that ended in a fault.
            DJ::BoxRead none;
            none.stopped = true;
            analysisEnds(none);
            setLabel(statusLabel_, describe(failure));
        });
}

void DJTab::analysisProgress(int index, int count, const QUrl& file)
{
    setLabel(statusLabel_, QFileInfo(file.toLocalFile()).completeBaseName());
    const double fraction = double(index) / count;
    progress_->setValue(int(std::lround(1000 * fraction)));
    deck_->setProgress(fraction);
}

void DJTab::analysisEnds(const DJ::BoxRead& read)
{
    const bool stopped = read.stopped;
    const int count = read.count;
    adopt(read.found, stopped ? std::optional<int>(count) : std::nullopt);
    curve_->setSet(set_); // the whole set, the length limit aside
    progress_->setValue(1000);
    progress_->hide();
    deck_->stop();

    if (set_.empty()) {
        setLabel(statusLabel_, L10n::t(Key::djNothingReadable));
    } else if (!stopped) {
        QSet<QString> seen;
        QStringList codes;
        for (const DJ::Analysis& track : set_) {
            const QString code = track.key.camelot();
            if (!seen.contains(code)) {
                seen.insert(code);
                codes << code;
            }
        }
        std::sort(codes.begin(), codes.end()); // plain text order: "10A" before "1A"
        setLabel(statusLabel_, L10n::t(Key::djKeyRange) + QLatin1Char(' ') + isolated(codes.join(QStringLiteral(", "))));
    } else {
        setLabel(statusLabel_, L10n::tf(Key::djStoppedAt, {int(set_.size()), count}));
    }
    running_ = false;
    updateChrome();
    Q_EMIT analysisFinished();
}

// ---- The render run -----------------------------------------------------------

void DJTab::renderOrStop()
{
    if (running_) {
        stopRun();
        return;
    }
    if (set_.empty())
        return;

    // The card shows the set while it is mixed; the mix from before stays in
    // the player (its files stay as they are until the new pair replaces
    // them), also when this render does not finish.
    finished_.reset();
    const DJ::MixSettings settings = mixSettings();
    const QString folder = outputFolder();
    QDir().mkpath(folder);
    const std::vector<DJ::Analysis> tracks = trimmed();

    running_ = true;
    rendering_ = true;
    showRunStarted();
    // The progress shows under the button, however the mix was started.
    if (scroll_)
        scroll_->ensureWidgetVisible(mixStatus_, 0, 24);

    const Renderer renderer = renderer_;
    runs_.start(
        [this, renderer, tracks, settings, folder](const RunHost::Run& run) -> std::optional<DJ::Mix> {
            return renderer(
                tracks, settings, folder,
                [this, &run](double fraction, const QString& title) {
                    run.post([this, fraction, title] { renderProgress(fraction, title); });
                },
                run.stop());
        },
        [this](const std::optional<DJ::Mix>& mix) { renderEnds(mix, nullptr); },
        [this](std::exception_ptr failure) { renderEnds(std::nullopt, failure); });
}

void DJTab::renderProgress(double fraction, const QString& title)
{
    if (!running_ || !rendering_)
        return;
    mixProgress_->setValue(int(std::lround(1000 * std::clamp(fraction, 0.0, 1.0))));
    deck_->setProgress(fraction);
    if (!title.isEmpty())
        setLabel(mixStatus_, title);
}

void DJTab::renderEnds(const std::optional<DJ::Mix>& mix, const std::exception_ptr& error)
{
    QString failure, failedFile;
    if (mix) {
        player_->stop(); // a mix from before leaves the player
        finished_ = mix;
        playerMix_ = mix;
        updateReadout();
        playerBar_->show(mixName(), QImage(), finished_->duration, false);
        playerBar_->tick(0, finished_->duration);
        playerBar_->show();
        placePlayerBar();
        DesktopHook::show(finished_->url);
        Session::shared().postFilesChanged();
    } else {
        // The card names no mix: it shows the set and why no mix was
        // written. The player keeps the mix from before while its file is there.
        if (playerMix_ && !QFileInfo::exists(playerMix_->url.toLocalFile()))
            dropMix();
        // Stopped only when the stop ended it: a failure that comes after
        // Stop was pressed is told as the failure it is.
        const bool stopped = endedByStop(error);
        failure = stopped ? L10n::t(Key::djMixStopped) : describe(error);
        if (!stopped)
            failedFile = describedFileName(error);
    }
    mixProgress_->hide();
    deck_->stop();
    setLabel(mixStatus_, QString());
    running_ = false;
    rendering_ = false;
    updateChrome();
    if (!mix) {
        // A sentence, in the text face, on up to two lines; a name in it is
        // cut before the system's words (the next readout puts the line back).
        setLabel(subLabel_, failure);
        subLabel_->setFont(Theme::font(9.5));
        subLabel_->setMaximumLines(2);
        subLabel_->setCutFirst(failedFile);
    }
    Q_EMIT renderFinished();
}
