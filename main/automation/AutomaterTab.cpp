/*
 * Builds the Automater pane and runs the pipeline from it. The pane stacks cards for the source,
 * the stages, the video renderer, the output folder, a checklist, the run, the library watch and
 * the watermark, with a log at the bottom. A run starts either from the Run button (toggleRun) or
 * from the watcher's hand-over (handOver); both go through startRun, enterRunning and launch.
 * launch runs a PipelineRun on m_runs' worker, whose reports are posted back to stage(),
 * stageFraction(), tracksFailed() and the progress label. Each run ends in finish(), directly or
 * through runBroke(). finish() leaves the running state, arms a restart guard after a stop,
 * tallies m_outcomes into the summary and answers a waiting hand-over with the saved IDs.
 * RunLogView shows the timestamped lines, wrapping only at spaces, and strips its hidden joiners
 * from anything read or copied out of it.
 */
#include "automation/AutomaterTab.h"

#include "automation/PrereqRow.h"
#include "automation/VideoStage.h"
#include "automation/Watcher.h"
#include "mastering/Platforms.h"
#include "mastering/WatermarkPanel.h"
#include "platform/DescribedFailure.h"
#include "platform/DesktopHook.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "service/Engine.h"
#include "service/Session.h"
#include "ui/AccentButton.h"
#include "ui/CardView.h"
#include "ui/ElidedLabel.h"
#include "ui/FilePanel.h"
#include "ui/FlippedView.h"
#include "ui/FocusMark.h"
#include "ui/Labels.h"
#include "ui/PaneChrome.h"
#include "ui/PaneScroll.h"
#include "ui/PopUpButton.h"
#include "ui/SegmentBar.h"
#include "ui/SlimScrollBar.h"
#include "ui/StepsView.h"
#include "ui/TextButton.h"
#include "ui/Theme.h"
#include "video/VideoEngine.h"
#include "video/VisualizerBridge.h"

#include <QApplication>
#include <QDateTime>
#include <QFutureWatcher>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QLoggingCategory>
#include <QMimeData>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextDocumentFragment>
#include <QTextCharFormat>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

using L10n::Key;

// log() mirrors every line it shows into this category, at info level, prefixed with the level's
// name.
Q_LOGGING_CATEGORY(lcAutomater, "veloran.automater", QtInfoMsg)

namespace {

constexpr int noteWidth = 340; // the tools column less 60

// Only the finished states carry the stage's note; running and waiting carry none. Any value the
// switch does not return for ends at the waiting state below.
StageState toStageState(PipelineRun::State state, const QString& note)
{
    switch (state) {
    case PipelineRun::State::done: return StageState::done(note);
    case PipelineRun::State::failed: return StageState::failed(note);
    case PipelineRun::State::skipped: return StageState::skipped(note);
    case PipelineRun::State::running: return StageState::running();
    case PipelineRun::State::waiting: break;
    }
    return StageState::waiting();
}

// A note label in the secondary text colour that wraps its text and is capped at noteWidth, so a
// long note grows taller instead of widening its card.
QLabel* wrapping(const QString& text)
{
    QLabel* label = Labels::wrapped(text, 10.5, QFont::Normal, Theme::textSecond());
    label->setMaximumWidth(noteWidth);
    return label;
}

// Installs a margin-free vertical layout on `content` and returns it, so the caller adds its rows
// straight to it.
QVBoxLayout* column(QWidget* content, int spacing)
{
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(spacing);
    return rows;
}

} // namespace

// ---- The log ---------------------------------------------------------------

namespace {

// Keeps the text on either side of it on one line; drawn as nothing.
constexpr QChar wordJoiner(0x2060);

// `line` with a word joiner at each place the line breaker would break it
// that does not follow white space ("Neon-|Dreams", "Music/|Suno"): it then
// wraps at its spaces only (a run longer than a whole line still breaks
// anywhere).
QString breakingAtSpacesOnly(const QString& line)
{
    // Example: "Neon-Dreams go" has line boundaries at 5 and 12. At 5 the character before is '-',
    // so a joiner goes in; at 12 it is a space, so none does. The result is "Neon-", a joiner,
    // then "Dreams go".
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, line);
    QString out;
    // Leaves room for roughly one joiner for every four characters without reallocating.
    out.reserve(line.size() + line.size() / 4);
    qsizetype from = 0;
    // toNextBoundary() gives -1 when no boundary is left, which `at > 0` stops on. The boundary at
    // the line's end is left out by `at < line.size()`, so no joiner is ever appended after the
    // last character.
    for (qsizetype at = breaks.toNextBoundary(); at > 0 && at < line.size(); at = breaks.toNextBoundary()) {
        out += QStringView(line).mid(from, at - from);
        if (!line.at(at - 1).isSpace())
            out += wordJoiner;
        from = at;
    }
    // Whatever follows the last boundary inside the line, or the whole line when it has none.
    out += QStringView(line).mid(from);
    return out;
}

} // namespace

// Read-only with undo switched off, since the log is only appended to. Lines wrap at the widget's
// width, so no horizontal scroll bar is ever needed.
RunLogView::RunLogView(QWidget* parent)
    : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    SlimScrollBar::fit(this);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setFont(Theme::mono(10.5));
    QPalette pal = palette();
    // The log's ground, also beside the text where the slim scroll bar lies.
    pal.setColor(QPalette::Base, QColor(12, 16, 26));
    pal.setColor(QPalette::Window, QColor(12, 16, 26));
    pal.setColor(QPalette::Text, Theme::textSecond());
    setPalette(pal);
    // Needed so the Window colour set above is actually painted beside the text, under the slim
    // scroll bar.
    setAutoFillBackground(true);
}

// Errors take the "bad" colour and successes the "ok" colour; info and warning lines both keep the
// ordinary secondary text colour.
QColor RunLogView::colour(LogLevel level)
{
    switch (level) {
    case LogLevel::error: return Theme::bad();
    case LogLevel::success: return Theme::ok();
    case LogLevel::info:
    case LogLevel::warning: break;
    }
    return Theme::textSecond();
}

// Each call adds exactly one block coloured by its level, then scrolls to the bottom so the newest
// line is in view.
void RunLogView::appendLine(const QString& line, LogLevel level)
{
    QTextCharFormat format;
    format.setForeground(colour(level));
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    // A new block only after existing text, so the first line does not leave an empty line above
    // it.
    if (!document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(breakingAtSpacesOnly(line), format);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

// Hands back the text without the joiners breakingAtSpacesOnly() put in, so it reads as the lines
// were given to appendLine().
QString RunLogView::toPlainText() const { return QPlainTextEdit::toPlainText().remove(wordJoiner); }

// Copying and dragging give only plain text, with the joiners stripped, so pasted text carries no
// invisible characters.
QMimeData* RunLogView::createMimeDataFromSelection() const
{
    auto* copied = new QMimeData;
    copied->setText(textCursor().selection().toPlainText().remove(wordJoiner));
    return copied;
}

// ---- The pane ----------------------------------------------------------------

AutomaterTab::AutomaterTab(QWidget* parent)
    : QWidget(parent)
    , m_engine(std::make_unique<Engine>())
{
    // build() must come before configureWatcher(): the watcher may start at once, and its
    // callbacks update widgets that build() creates.
    setObjectName(QStringLiteral("AutomaterTab"));
    m_video = std::make_unique<VideoEngine>();
    m_watcher = new Watcher(this);
    build();
    configureWatcher();
    // A new sign-in token re-checks the checklist (which may depend on it) and tells the watcher
    // about the session change.
    connect(&Session::shared(), &Session::tokenChanged, this, [this] {
        refresh();
        m_watcher->sessionChanged();
    });
    // Keeps the output card's path in step with the destination, whichever part of the program
    // changed it.
    connect(&Session::shared(), &Session::destinationChanged, this, [this] {
        m_outputLabel->setText(L10n::isolated(Session::shared().destination().toLocalFile()));
    });
}

AutomaterTab::~AutomaterTab()
{
    // The watcher's check ends (a hand-over it waits for is released) and its
    // worker is joined while the pane is still whole; then the run's token is
    // raised and the run waited for; its reports to this pane are dropped.
    delete m_watcher;
    m_watcher = nullptr;
    m_runs.shutDown();
    // A run still under way at this point never reaches leaveRunning() (its reports are dropped),
    // so the session's automation flag is cleared here instead.
    if (isRunning())
        Session::shared().setAutomationInProgress(false);
}

// The download note is returned both for its own case and for any value the switch does not return
// for.
QString AutomaterTab::sourceNoteText(Source source)
{
    switch (source) {
    case Source::folder:
        return QStringLiteral("Runs the ticked stages over the tracks already in your folder. Nothing is downloaded and nothing is fetched from Suno.");
    case Source::selection:
        return QStringLiteral("Runs the ticked stages over the track selected in Files. Nothing is downloaded.");
    case Source::download: break;
    }
    return QStringLiteral("Reads your Suno library and downloads it first, then runs the ticked stages over everything it saved.");
}

// Maps the picker's tag (0, 1 or 2) through sourceFromRawValue; a tag that maps to no source gives
// download.
AutomaterTab::Source AutomaterTab::source() const
{
    return PipelineRun::sourceFromRawValue(m_sourcePicker->selectedTag()).value_or(Source::download);
}

// While downloading, every prerequisite counts. With any other source, those marked
// onlyWhenDownloading are left out, both for the count and for the refusal in toggleRun().
QList<Prerequisite> AutomaterTab::livePrerequisites() const
{
    if (source() == Source::download)
        return m_prerequisites;
    QList<Prerequisite> live;
    for (const Prerequisite& p : m_prerequisites)
        if (!p.onlyWhenDownloading)
            live << p;
    return live;
}

// Turns the pane's recorded stage states back into PipelineRun states, stage name by stage name,
// so the summary counts come from PipelineRun::tally.
PipelineRun::Tally AutomaterTab::tally(const QHash<QString, StageState>& outcomes)
{
    QHash<QString, PipelineRun::State> states;
    for (auto it = outcomes.cbegin(); it != outcomes.cend(); ++it) {
        switch (it->kind()) {
        case StageState::Kind::done: states.insert(it.key(), PipelineRun::State::done); break;
        case StageState::Kind::failed: states.insert(it.key(), PipelineRun::State::failed); break;
        case StageState::Kind::skipped: states.insert(it.key(), PipelineRun::State::skipped); break;
        case StageState::Kind::waiting: states.insert(it.key(), PipelineRun::State::waiting); break;
        case StageState::Kind::running: states.insert(it.key(), PipelineRun::State::running); break;
        }
    }
    return PipelineRun::tally(states);
}

// ---- Layout --------------------------------------------------------------------

void AutomaterTab::build()
{
    // The cards are added top to bottom in this order. The run card is also kept in m_runCard so
    // enterRunning() can scroll it into view.
    const auto [document, stack] = PaneScroll::column(this, 16, 14);
    stack->addWidget(buildSourceCard());
    stack->addWidget(buildAutomationCard());
    stack->addWidget(buildVideoCard());
    stack->addWidget(buildOutputCard());
    stack->addWidget(buildChecklistCard());
    m_runCard = buildRunCard();
    stack->addWidget(m_runCard);
    stack->addWidget(buildWatchCard());
    stack->addWidget(buildTagCard());
    m_logView = new RunLogView;
    m_logView->setObjectName(QStringLiteral("automaterLog"));
    m_logView->setFixedHeight(130);
    FocusMark::install(m_logView, 4);
    stack->addWidget(m_logView);
    stack->addStretch(1);
    m_scroll = PaneScroll::install(this, document);

    // Brings the widgets into step with their starting values: the video note (loading the
    // visualizer if the website look is selected), the source note, the run button and checklist,
    // the video card's visibility and the output path.
    rendererChanged();
    m_sourceNote->setText(sourceNoteText(source()));
    updateRunButton();
    m_videoCard->setVisible(m_videoToggle->isChecked());
    m_outputLabel->setText(L10n::isolated(Session::shared().destination().toLocalFile()));
}

QWidget* AutomaterTab::buildSourceCard()
{
    auto* content = new QWidget;
    auto* rows = column(content, 6);
    // The tags 0, 1 and 2 are what source() reads back through sourceFromRawValue; download is
    // selected at first.
    m_sourcePicker = new SegmentBar({ { L10n::t(Key::srcDownload), 0 }, { L10n::t(Key::srcFolder), 1 }, { L10n::t(Key::srcSelection), 2 } }, 0);
    m_sourcePicker->setObjectName(QStringLiteral("automaterSource"));
    connect(m_sourcePicker, &SegmentBar::activated, this, [this] { sourceChanged(); });
    m_sourceNote = wrapping(QString());
    rows->addWidget(m_sourcePicker);
    rows->addWidget(m_sourceNote);
    return CardView::titled(L10n::t(Key::runItOver), content);
}

QWidget* AutomaterTab::buildAutomationCard()
{
    auto* content = new QWidget;
    auto* rows = column(content, 10);
    // Each stage row is a checkbox, ticked at first, with its hint indented beneath it. The box is
    // returned so runSettings() can read it. Toggling any of them calls settingsChanged().
    auto stageRow = [&](Key title, const QString& hint) {
        auto* box = new ThemedCheckBox(L10n::t(title));
        box->setWraps(true);
        box->setChecked(true);
        connect(box, &QCheckBox::toggled, this, [this] { settingsChanged(); });
        auto* row = new QWidget;
        auto* lines = column(row, 2);
        lines->addWidget(box);
        QLabel* hintLabel = Labels::themed(L10n::forwardArrow() + QStringLiteral("  ") + hint, 10.5, QFont::Normal, Theme::textMuted());
        hintLabel->setWordWrap(true);
        hintLabel->setContentsMargins(20, 0, 0, 0);
        lines->addWidget(hintLabel);
        rows->addWidget(row);
        return box;
    };
    m_renameToggle = stageRow(Key::stageRename, QStringLiteral("using the format set in the Namer tab"));
    m_tagToggle = stageRow(Key::stageTags, QStringLiteral("title, album, artwork and lyrics, so players show them"));
    m_masterToggle = stageRow(Key::stageMaster, QStringLiteral("to the target set in the Mastering tab, into Mastered/"));
    m_videoToggle = stageRow(Key::stageVideo, QStringLiteral("using the look set in the Visualizer tab, into Videos/"));

    m_openWhenDone = new ThemedCheckBox(L10n::t(Key::openWhenDone));
    m_openWhenDone->setWraps(true);
    // Stored in Settings under opensFolderKey (default on) and written back on every toggle, so
    // the choice lasts across sessions.
    m_openWhenDone->setChecked(Settings::boolean(opensFolderKey, true));
    connect(m_openWhenDone, &QCheckBox::toggled, this, [](bool on) { Settings::setValue(opensFolderKey, on); });
    rows->addWidget(m_openWhenDone);
    QLabel* explain = Labels::themed(L10n::t(Key::autoExplain), 10.5, QFont::Normal, Theme::textSecond());
    explain->setWordWrap(true);
    rows->addWidget(explain);
    return CardView::titled(L10n::t(Key::automation), content);
}

QWidget* AutomaterTab::buildVideoCard()
{
    auto* content = new QWidget;
    auto* rows = column(content, 8);
    // Tag 1 is the website look. Both rendererChanged() and launch() test for exactly that tag;
    // any other tag means the fast renderer.
    m_rendererPicker = new SegmentBar({ { QStringLiteral("Fast"), 0 }, { QStringLiteral("Website look"), 1 } }, 0);
    connect(m_rendererPicker, &SegmentBar::activated, this, [this] { rendererChanged(); });
    m_videoNote = wrapping(QString());
    rows->addWidget(m_rendererPicker);
    rows->addWidget(m_videoNote);
    // Kept so ensureVisualizer() can add the visualizer to this card later, on first need.
    m_videoRows = rows;
    m_videoCard = CardView::titled(L10n::t(Key::videoRenderer), content);
    return m_videoCard;
}

QWidget* AutomaterTab::buildOutputCard()
{
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    // Eliding on the left keeps the end of the path, the folder's own name, in sight.
    m_outputLabel = new ElidedLabel(QString(), Qt::ElideLeft);
    m_outputLabel->setFont(Theme::mono(9.5));
    Labels::setColour(m_outputLabel, Theme::textSecond());
    // An Ignored horizontal policy lets the label shrink below its text's width, so a long path
    // cannot widen the card.
    m_outputLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* choose = new TextButton(L10n::t(Key::choose));
    choose->setObjectName(QStringLiteral("automaterChoose"));
    connect(choose, &QPushButton::clicked, this, [this] { chooseOutput(); });
    row->addWidget(m_outputLabel, 1);
    row->addWidget(choose);
    return CardView::titled(L10n::t(Key::output), content);
}

QWidget* AutomaterTab::buildChecklistCard()
{
    auto* content = new QWidget;
    m_checklist = column(content, 8);
    // updateRunButton() hides this card whenever nothing live is unmet.
    m_checklistCard = CardView::titled(L10n::t(Key::beforeItCanRun), content);
    return m_checklistCard;
}

QWidget* AutomaterTab::buildRunCard()
{
    auto* content = new QWidget;
    auto* rows = column(content, 12);
    // stage() and stageFraction() look stage names up in this same order, so a step's index here
    // is the index they light and use for progress.
    m_stepsView = new StepsView(PipelineRun::stageOrder());
    rows->addWidget(m_stepsView);
    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    m_runButton = new AccentButton(L10n::t(Key::runEverything));
    m_runButton->setObjectName(QStringLiteral("automaterRun"));
    // A fixed size, so swapping the text between run, stop and stopping never resizes the button
    // or moves the progress label.
    m_runButton->setFixedSize(160, 34);
    connect(m_runButton, &QPushButton::clicked, this, [this] { toggleRun(); });
    m_progressLabel = Labels::themed(QString(), 11, QFont::Normal, Theme::textSecond());
    m_progressLabel->setWordWrap(true);
    line->addWidget(m_runButton, 0, Qt::AlignVCenter);
    line->addWidget(m_progressLabel, 1, Qt::AlignVCenter);
    rows->addLayout(line);
    return CardView::titled(L10n::t(Key::run), content);
}

QWidget* AutomaterTab::buildWatchCard()
{
    auto* content = new QWidget;
    auto* rows = column(content, 8);
    m_watchToggle = new ThemedCheckBox(L10n::t(Key::watchLibrary));
    m_watchToggle->setWraps(true); // long in some languages: it takes two lines
    m_watchToggle->setObjectName(QStringLiteral("automaterWatch"));
    m_watchToggle->setChecked(Watcher::isEnabled());
    connect(m_watchToggle, &QCheckBox::toggled, this, [this] { watchToggled(); });
    rows->addWidget(m_watchToggle);

    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    line->addWidget(Labels::themed(L10n::t(Key::checkEvery), 11, QFont::Normal, Theme::textPrimary()));
    m_watchInterval = new PopUpButton;
    m_watchInterval->setObjectName(QStringLiteral("automaterWatchInterval"));
    m_watchInterval->setFixedWidth(130);
    // Each a number with its unit, isolated left to right: "15 minutes" never
    // reads "minutes 15" in a right-to-left interface.
    for (const int minutes : { 15, 30, 60, 180 })
        m_watchInterval->addTaggedItem(L10n::ltr(minutes < 60 ? QString::number(minutes) + QStringLiteral(" minutes")
                                                              : QString::number(minutes / 60) + QStringLiteral("h")),
                                       minutes);
    // Fails when the stored interval is not one of these four, and the chooser then shows no item.
    if (!m_watchInterval->selectTag(Watcher::intervalMinutes()))
        m_watchInterval->setCurrentIndex(-1); // a hand-set interval matches no item
    // activated comes only from the user's choice, so the programmatic selectTag() above never
    // calls intervalChanged().
    connect(m_watchInterval, &QComboBox::activated, this, [this] { intervalChanged(); });
    line->addWidget(m_watchInterval);
    line->addStretch(1);
    rows->addLayout(line);

    m_watchStatus = Labels::themed(QString(), 10, QFont::Normal, Theme::textMuted());
    m_watchStatus->setObjectName(QStringLiteral("automaterWatchStatus"));
    rows->addWidget(m_watchStatus);
    return CardView::titled(L10n::t(Key::keepCurrent), content);
}

QWidget* AutomaterTab::buildTagCard()
{
    m_watermarkPanel = new WatermarkPanel(QStringLiteral("auto"), L10n::t(Key::wmNoteAuto));
    return CardView::titled(L10n::t(Key::wmSection), m_watermarkPanel);
}

// ---- Checklist and readiness ------------------------------------------------------

void AutomaterTab::setPrerequisites(const QList<Prerequisite>& list)
{
    // Replaces the whole list; the checklist's rows are then made anew to match it.
    m_prerequisites = list;
    rebuildChecklist();
}

void AutomaterTab::rebuildChecklist()
{
    // Deleting a row also takes it out of the checklist layout, so old rows never pile up.
    for (PrereqRow* row : std::as_const(m_rows))
        delete row;
    m_rows.clear();
    QPointer<AutomaterTab> self(this);
    // One row per prerequisite, in the same order, so m_rows[i] always shows m_prerequisites[i].
    // The row's callback holds a QPointer, so a click after the pane is gone does nothing.
    for (const Prerequisite& p : std::as_const(m_prerequisites)) {
        auto* row = new PrereqRow(p, [self](int tab) {
            if (self && self->goToTab)
                self->goToTab(tab);
        });
        m_checklist->addWidget(row);
        m_rows << row;
    }
    refresh();
}

void AutomaterTab::refresh()
{
    // The visualizer exists only once the website look has been asked for; refresh() warms it up
    // again when it does.
    if (m_visualizer)
        m_visualizer->warmUp();
    updateWatchStatus();
    // Bounded by both sizes, so rows and prerequisites that are momentarily out of step are never
    // indexed past their end.
    for (qsizetype i = 0; i < m_rows.size() && i < m_prerequisites.size(); ++i)
        m_rows[i]->update(m_prerequisites[i]);
    updateRunButton();
}

// Marks every visible unmet row as refused. Rows hidden for the current source are skipped, as
// they do not count against the run.
void AutomaterTab::showUnmet()
{
    QWidget* first = nullptr;
    for (PrereqRow* row : std::as_const(m_rows)) {
        if (row->isHidden() || row->isMet())
            continue;
        row->markRefused();
        if (!first)
            first = row;
    }
    // The whole card where it fits, and the first missing item in any case.
    if (m_scroll && first) {
        m_scroll->ensureWidgetVisible(m_checklistCard, 0, 12);
        // Asked second, so when the card is taller than the view the first missing row still ends
        // up in sight.
        m_scroll->ensureWidgetVisible(first, 0, 12);
    }
}

void AutomaterTab::updateRunButton()
{
    // Rows that apply only to downloading are hidden for the other sources.
    const bool download = source() == Source::download;
    for (qsizetype i = 0; i < m_rows.size() && i < m_prerequisites.size(); ++i)
        m_rows[i]->setVisible(download || !m_prerequisites[i].onlyWhenDownloading);

    int unmet = 0;
    // A prerequisite without an isMet function counts as unmet, like one whose check fails.
    for (const Prerequisite& p : livePrerequisites())
        if (!p.isMet || !p.isMet())
            ++unmet;

    // A stopped run keeps the button until it has ended (and a moment after).
    PaneChrome::setUsable(m_runButton, isRunning() ? !isStopping() : unmet == 0 && canStartRun());
    m_checklistCard->setVisible(unmet > 0);
    // Example: two unmet items and no earlier summary give "2 things to set up first."; none unmet
    // gives "Ready.".
    if (!isRunning()) {
        // After a run its summary stays; the checklist card shows what is missing.
        if (!m_lastSummary.isEmpty())
            m_progressLabel->setText(m_lastSummary);
        else if (unmet == 0)
            m_progressLabel->setText(QStringLiteral("Ready."));
        else if (unmet == 1)
            m_progressLabel->setText(QStringLiteral("One thing to set up first."));
        else
            m_progressLabel->setText(QString::number(unmet) + QStringLiteral(" things to set up first."));
    }
}

// ---- Controls ------------------------------------------------------------------

void AutomaterTab::sourceChanged()
{
    // Changing the source changes which checklist rows apply, so the run button and checklist are
    // re-evaluated along with the note.
    m_sourceNote->setText(sourceNoteText(source()));
    updateRunButton();
    m_videoCard->setVisible(m_videoToggle->isChecked());
}

void AutomaterTab::settingsChanged()
{
    // m_videoCard is null until buildVideoCard() has run, which is after the stage boxes are made.
    if (m_videoCard)
        m_videoCard->setVisible(m_videoToggle->isChecked());
}

void AutomaterTab::rendererChanged()
{
    // The note always follows the picker. The visualizer is shown only while a run is in its video
    // stage with the website look (m_videoStageShowing is set by websiteRenderer's begin and end).
    const bool website = m_rendererPicker->selectedTag() == 1;
    m_videoNote->setText(L10n::t(website ? Key::videoWebNote : Key::videoFastNote));
    // The site's page is loaded only once its look is asked for.
    if (website)
        ensureVisualizer();
    if (m_visualizer)
        m_visualizer->setVisible(website && isRunning() && m_videoStageShowing);
}

// Makes the one visualizer on first need, hidden and placed under the video card's note; later
// calls return the same instance.
VisualizerBridge* AutomaterTab::ensureVisualizer()
{
    if (!m_visualizer) {
        m_visualizer = new VisualizerBridge;
        m_visualizer->setObjectName(QStringLiteral("automaterVisualizer"));
        m_visualizer->setFixedHeight(230);
        m_visualizer->hide();
        m_videoRows->addWidget(m_visualizer);
        m_visualizer->warmUp();
    }
    return m_visualizer;
}

// ---- The library watcher ---------------------------------------------------------

void AutomaterTab::configureWatcher()
{
    // Every callback holds a QPointer and does nothing once the pane is gone, so the watcher can
    // report after the pane's destruction starts.
    QPointer<AutomaterTab> self(this);
    m_watcher->workspaceProvider = [self]() -> QString {
        return self && self->configProvider ? self->configProvider().workspace : QString();
    };
    m_watcher->onLog = [self](const QString& text, LogLevel level) {
        if (self)
            self->log(text, level);
    };
    // Queued onto the pane's own thread whichever thread reports the change, and checked again
    // there, since the pane may go in between.
    m_watcher->onStateChange = [self] {
        if (self)
            QMetaObject::invokeMethod(self, [self] {
                if (self)
                    self->updateWatchStatus();
            }, Qt::QueuedConnection);
    };
    m_watcher->onNewTracks = [self](const QList<Clip>& clips, std::function<void(const QStringList&)> answer) {
        // With the pane gone the watcher is still answered, with no saved IDs, rather than left
        // waiting.
        if (!self) {
            answer({});
            return;
        }
        self->handOver(clips, std::move(answer));
    };
    m_watcher->onNotice = [](const QString& title, const QString& body) { DesktopHook::notice(title, body); };
    // Starts only if watching was left on; otherwise watchToggled() starts it later.
    if (Watcher::isEnabled())
        m_watcher->start();
}

void AutomaterTab::handOver(const QList<Clip>& clips, std::function<void(const QStringList&)> answer)
{
    // Each early return answers at once with no saved IDs. A started run keeps the answer in
    // m_handOverAnswer until finish() calls it.
    if (!configProvider)
        return answer({});
    const PipelineConfig config = configProvider();
    if (isRunning() || Session::shared().downloadInProgress()) {
        // Busy: the tracks wait for the next check (a run of the user's that
        // saves them marks them handled).
        m_watcher->handOverDeclined();
        return answer({});
    }
    // Nothing ticked to download: the tracks would count as saved unfetched
    // and be marked as handled, so none is processed.
    if (config.assets.isEmpty()) {
        log(QStringLiteral("New tracks found, but nothing is ticked to download in the Downloader, so they wait for the next check."),
            LogLevel::error);
        return answer({});
    }
    startRun(config, clips, Starter::watcher, std::move(answer));
}

void AutomaterTab::watchToggled()
{
    // Switching the watch on first marks the library as handled through adoptNow(). Watching
    // starts when that finishes, but only if the box is still ticked, since the user may untick it
    // meanwhile. Switching it off stops the watcher at once.
    if (m_watchToggle->isChecked()) {
        // Marks the library as handled, then watches (whatever the marking's outcome).
        QPointer<AutomaterTab> self(this);
        // Parented to the pane and deleted once it reports, so each toggle's watcher lives only as
        // long as its marking.
        auto* done = new QFutureWatcher<void>(this);
        connect(done, &QFutureWatcher<void>::finished, this, [this, done] {
            done->deleteLater();
            if (m_watchToggle->isChecked())
                m_watcher->start();
        });
        done->setFuture(m_watcher->adoptNow());
    } else {
        m_watcher->stop();
    }
    updateWatchStatus();
}

void AutomaterTab::intervalChanged()
{
    // A new interval only reschedules: marking the library again would mark
    // new tracks not fetched yet as handled.
    Watcher::setIntervalMinutes(m_watchInterval->selectedTag().value_or(Watcher::defaultInterval));
    m_watcher->reschedule();
    updateWatchStatus();
}

void AutomaterTab::updateWatchStatus()
{
    const bool on = m_watchToggle->isChecked();
    m_watchStatus->setText(on ? QStringLiteral("Watching — ") + m_watcher->summary() : QStringLiteral("Not watching."));
    // The interval can only be changed while watching.
    m_watchInterval->setEnabled(on);
}

void AutomaterTab::chooseOutput()
{
    FilePanel::Options options;
    options.name = QStringLiteral("automaterOutput");
    options.startIn = Session::shared().destination().toLocalFile();
    // A cancelled dialog leaves the destination as it was.
    const std::optional<QString> folder = FilePanel::folder(this, options);
    if (!folder)
        return;
    Session::shared().setDestination(QUrl::fromLocalFile(*folder));
    m_outputLabel->setText(L10n::isolated(*folder));
    // The new folder may be one a run cannot write to: check again.
    refresh();
}

// ---- Reports ---------------------------------------------------------------------

void AutomaterTab::stage(const QString& name, const StageState& state)
{
    // Recorded before the order lookup, so even a name not in the stage order is counted by the
    // final tally.
    m_outcomes.insert(name, state);
    const int index = int(PipelineRun::stageOrder().indexOf(name));
    if (index < 0)
        return;
    // A finished stage (done, failed or skipped) moves progress past itself; running or waiting
    // leave it at the stage's start. Example: index 2 done gives reached 3, so progress is 3 / 6 =
    // 0.5.
    int reached = index;
    switch (state.kind()) {
    case StageState::Kind::done:
        m_stepsView->light(index, LightView::State::done);
        reached = index + 1;
        break;
    case StageState::Kind::failed:
        m_stepsView->light(index, LightView::State::failed);
        reached = index + 1;
        break;
    case StageState::Kind::skipped:
        m_stepsView->skip(index);
        reached = index + 1;
        break;
    case StageState::Kind::running: m_stepsView->light(index, LightView::State::running); break;
    case StageState::Kind::waiting: m_stepsView->light(index, LightView::State::waiting); break;
    }
    m_stepsView->setProgress(reached == 0 ? 0.0 : std::min(1.0, double(reached) / 6.0));
    // Only finished stages get a note under their step.
    if (state.isFinished())
        m_stepsView->note(index, state.detail());
    sayStep(name + QStringLiteral(" — ") + state.detail());
}

void AutomaterTab::sayStep(const QString& text)
{
    // Kept so tracksFailed() can say the same line again with the new count added.
    m_stepLine = text;
    // The tracks that failed in earlier stages stay in sight while later ones run.
    m_stepsView->say(m_tracksFailed > 0 ? text + QStringLiteral(" · ") + PipelineRun::tracksFailedText(m_tracksFailed) : text);
}

void AutomaterTab::tracksFailed(int count)
{
    m_tracksFailed = count;
    sayStep(m_stepLine);
}

void AutomaterTab::stageFraction(const QString& name, double fraction)
{
    // A long stage moves the bar within its own sixth as its work goes on.
    const int index = int(PipelineRun::stageOrder().indexOf(name));
    // Ignored when no run is going, so a fraction posted late cannot move the bar after finish()
    // has set it.
    if (!isRunning() || index < 0)
        return;
    // Example: index 3 at fraction 0.5 gives (3 + 0.5) / 6, about 0.58. The clamp keeps a stray
    // fraction inside the stage's sixth.
    m_stepsView->setProgress(std::min(1.0, (index + std::clamp(fraction, 0.0, 1.0)) / 6.0));
}

void AutomaterTab::log(const QString& text, LogLevel level)
{
    // The locale's own time form, always with seconds, kept left to right.
    const QLocale locale;
    QString form = locale.timeFormat(QLocale::ShortFormat);
    // A short time form without seconds gets them after the minutes: for example "HH:mm" becomes
    // "HH:mm:ss".
    if (!form.contains(QLatin1Char('s')))
        form.replace(QStringLiteral("mm"), QStringLiteral("mm:ss"));
    const QString line = L10n::ltr(QStringLiteral("[") + locale.toString(QTime::currentTime(), form) + QStringLiteral("]")) + QStringLiteral(" ") + text;
    // Always through the event queue, also on the main thread, so lines keep
    // the order of the calls; mirrored on standard error.
    QMetaObject::invokeMethod(this, [this, line, text, level] {
        m_logView->appendLine(line, level);
        qCInfo(lcAutomater).noquote() << Log::name(level) + QStringLiteral(": ") + text;
    }, Qt::QueuedConnection);
}

// ---- The run -----------------------------------------------------------------------

bool AutomaterTab::canStartRun() const
{
    // Blocked while a run is going and while the restart guard armed by finish() after a stop is
    // still counting.
    return !isRunning() && !(m_restartGuard && m_restartGuard->isActive());
}

void AutomaterTab::toggleRun()
{
    // While a run is going, the button stops it; only the first click moves the state to stopping,
    // and updateRunButton() then disables the button until the run ends.
    if (isRunning()) {
        // The run's token: every stage, wait and track in hand sees it.
        m_runs.stop();
        log(L10n::t(Key::stopping), LogLevel::error);
        if (m_state == RunState::running) {
            m_state = RunState::stopping;
            m_runButton->setText(L10n::t(Key::stopping));
            updateRunButton();
        }
        return;
    }
    // A click meant for the run that just stopped starts nothing.
    if (!canStartRun())
        return;
    if (!configProvider)
        return;
    const PipelineConfig config = configProvider();
    for (const Prerequisite& p : livePrerequisites()) {
        if (!p.isMet || !p.isMet()) {
            log(L10n::t(Key::runNotReady), LogLevel::error);
            // The list the line points to: checked again, and what is
            // missing marked and brought into view (the log may lie below
            // the window's edge).
            refresh();
            showUnmet();
            return;
        }
    }
    if (Session::shared().downloadInProgress()) {
        log(L10n::t(Key::runDownloaderBusy), LogLevel::error);
        return;
    }
    // A user's run has no clips of its own and no hand-over to answer.
    startRun(config, std::nullopt, Starter::user, {});
}

void AutomaterTab::startRun(const PipelineConfig& config, const std::optional<QList<Clip>>& clips, Starter starter,
                            std::function<void(const QStringList&)> done)
{
    // The pane and the session are marked as running before the worker starts, and the answer is
    // stored before launch(), so finish() always finds it.
    enterRunning(starter);
    m_handOverAnswer = std::move(done);
    launch(runSettings(config, clips), runProviders());
}

void AutomaterTab::enterRunning(Starter starter)
{
    m_state = RunState::running;
    m_starter = starter;
    Session::shared().setAutomationInProgress(true);
    m_runButton->setText(L10n::t(Key::stop));
    m_runButton->setDanger(true);
    // Everything the previous run left in the pane is cleared before the new run's reports arrive.
    m_renamedStems.clear();
    m_outcomes.clear();
    m_tracksFailed = 0;
    m_stepLine.clear();
    // The last run's summary is no news of this one.
    if (!std::exchange(m_lastSummary, QString()).isEmpty())
        m_progressLabel->clear();
    m_stepsView->reset();
    updateRunButton();
    // The run shows where the user looks, however it was started.
    if (m_scroll)
        m_scroll->ensureWidgetVisible(m_runCard, 0, 12);
}

// Only a fully ticked box switches its stage on. The clips are given only for a watcher run; a
// user's run passes none.
PipelineRun::Settings AutomaterTab::runSettings(const PipelineConfig& config, const std::optional<QList<Clip>>& clips) const
{
    PipelineRun::Settings settings;
    settings.source = source();
    settings.config = config;
    settings.rename = m_renameToggle->checkState() == Qt::Checked;
    settings.tags = m_tagToggle->checkState() == Qt::Checked;
    settings.master = m_masterToggle->checkState() == Qt::Checked;
    settings.video = m_videoToggle->checkState() == Qt::Checked;
    settings.clips = clips;
    return settings;
}

PipelineRun::Providers AutomaterTab::runProviders()
{
    // Every provider is called on the main thread (the run asks through this
    // pane) and answers none once the pane is gone.
    QPointer<AutomaterTab> self(this);
    PipelineRun::Providers providers;
    // Each provider reads the pane's provider when the run asks, so the run sees settings current
    // at that moment, not at launch.
    providers.naming = [self]() -> std::optional<QString> {
        return self && self->namingProvider ? self->namingProvider() : std::nullopt;
    };
    providers.mastering = [self]() -> std::optional<PipelineRun::MasteringChoice> {
        if (!self || !self->masteringProvider)
            return std::nullopt;
        const auto choice = self->masteringProvider();
        if (!choice)
            return std::nullopt;
        // Copies the pane's choice into the run's own MasteringChoice type, keeping its platform
        // and format.
        return PipelineRun::MasteringChoice { choice->platform, choice->format };
    };
    // The selection and the save folder are read from the session each time the run asks for them.
    providers.selection = [] { return Session::shared().selection(); };
    providers.saveFolder = [] { return Session::shared().destination(); };
    return providers;
}

void AutomaterTab::launch(const PipelineRun::Settings& settings, const PipelineRun::Providers& providers)
{
    QPointer<AutomaterTab> self(this);
    // Set again on every launch, so the engine's log and token always reach the current pane.
    m_engine->onLog = [self](const QString& text, LogLevel level) {
        if (self)
            self->log(text, level);
    };
    m_engine->tokenProvider = [] { return Session::shared().token(); };
    const VideoStage::Renderer renderer = m_rendererPicker->selectedTag() == 1 ? VideoStage::Renderer::website
                                                                                : VideoStage::Renderer::fast;
    // Made here, on the main thread, before the worker starts, so the bridge exists when the video
    // stage asks for it.
    if (renderer == VideoStage::Renderer::website)
        ensureVisualizer();

    // The run is made on the host's worker, under the host's token. Its
    // reports reach the pane through the host, in order, and not at all once
    // the pane is gone (the host goes first and waits for its worker, so the
    // pane's engines outlive the run).
    m_runs.start(
        [this, self, settings, providers, renderer](const RunHost::Run& host) {
            PipelineRun run(*m_engine, settings, providers, this, host.stop());
            run.videoEngine = m_video.get();
            const StopToken stop = host.stop();
            // The run's stop token is captured, so the website renderer gives up its waits once
            // the run is stopped.
            run.setUpVideo = [self, renderer, stop](VideoStage& stage) {
                stage.renderer = renderer;
                // Asked on the main thread; answers none once the pane is gone.
                stage.styleProvider = [self](std::function<void(std::optional<VisualizerStyle>)> answer) {
                    if (!self || !self->styleProvider)
                        return answer(std::nullopt);
                    self->styleProvider(std::move(answer));
                };
                // With the pane gone, the stage gets an empty Website.
                stage.website = self ? self->websiteRenderer(stop) : VideoStage::Website {};
            };
            // log() queues each line onto the pane itself, so log lines are not posted through the
            // host like the other reports.
            run.onLog = [self](const QString& text, LogLevel level) {
                if (self)
                    self->log(text, level);
            };
            // `host` is held by reference; these callbacks are only used inside this run function,
            // while the host is alive.
            run.onStage = [this, &host](const QString& name, PipelineRun::State state, const QString& note) {
                host.post([this, name, state, note] { stage(name, toStageState(state, note)); });
            };
            run.onProgress = [this, &host](const QString& line) {
                host.post([this, line] { m_progressLabel->setText(line); });
            };
            run.onStageFraction = [this, &host](const QString& name, double fraction) {
                host.post([this, name, fraction] { stageFraction(name, fraction); });
            };
            run.onFilesChanged = [&host] { host.post([] { Session::shared().postFilesChanged(); }); };
            run.onTracksFailed = [this, &host](int count) { host.post([this, count] { tracksFailed(count); }); };
            // The result reaches finish(); an exception thrown from the run reaches runBroke()
            // instead.
            return run.exec();
        },
        [this](const PipelineRun::Result& result) { finish(result); },
        [this](std::exception_ptr failure) { runBroke(std::move(failure)); });
}

void AutomaterTab::runBroke(std::exception_ptr failure)
{
    const QString what = describe(failure);
    log(QStringLiteral("The run ended on an unexpected error: ") + what, LogLevel::error);
    // A result with only its reason set: finish() then tallies the stages seen so far, and a
    // waiting hand-over gets no saved IDs.
    PipelineRun::Result result;
    result.why = QStringLiteral("The run ended on an unexpected error: ") + what;
    finish(result);
}

VideoStage::Website AutomaterTab::websiteRenderer(const StopToken& stop)
{
    QPointer<AutomaterTab> self(this);
    VideoStage::Website w;
    // Shows the bridge and applies the style. m_videoStageShowing keeps rendererChanged() from
    // hiding it while the stage runs.
    w.begin = [self](const VisualizerStyle& style) {
        if (!self)
            return;
        VisualizerBridge* bridge = self->ensureVisualizer();
        self->m_videoStageShowing = true;
        bridge->show();
        bridge->warmUp();
        bridge->apply(style);
    };
    w.render = [self, stop](const VideoStage::WebJob& job, std::function<void(const VideoStage::WebOutcome&)> answer) {
        // A render that a stopped run left going is let finish first (the
        // bridge renders one track at a time); a stop meanwhile gives up.
        auto attempt = std::make_shared<std::function<void()>>();
        // The function holds only a weak reference to itself, so it is not its own owner;
        // `attempt` keeps it alive for the first call, and each pending retry timer for the ones
        // after.
        std::weak_ptr<std::function<void()>> again = attempt; // a pending retry keeps it alive
        *attempt = [self, job, answer, again, stop] {
            if (!self || !self->m_visualizer)
                return answer({ std::nullopt, false, QStringLiteral("the visualizer is gone") });
            if (stop.isStopped())
                return answer({ std::nullopt, false, L10n::t(Key::stopping) });
            // While the bridge is still rendering, the attempt is tried again after 250 ms, and
            // keeps waiting until the bridge is free, the run is stopped or the pane is gone.
            if (self->m_visualizer->isRendering()) {
                if (auto retry = again.lock())
                    QTimer::singleShot(250, self, [retry] { (*retry)(); });
                return;
            }
            self->m_visualizer->render(job.audio, job.title, job.artist, job.artwork, job.into,
                                       [answer](const VisualizerBridge::Outcome& o) {
                                           VideoStage::WebOutcome out;
                                           out.file = o.file;
                                           if (o.failure) {
                                               // Only a failure of the hidden kind sets `hidden`;
                                               // any failure passes on its text as the error.
                                               out.hidden = o.failure->kind == VisualizerBridge::Failure::Kind::hidden;
                                               out.error = o.failure->text();
                                           }
                                           answer(out);
                                       },
                                       job.inputs);
        };
        (*attempt)();
    };
    // False once the pane or its visualizer is gone, or when the bridge itself says it cannot
    // render.
    w.canRender = [self] { return self && self->m_visualizer && self->m_visualizer->canRender(); };
    w.end = [self] {
        if (!self)
            return;
        // Cleared before hiding, so a later rendererChanged() does not show the bridge again.
        self->m_videoStageShowing = false;
        if (self->m_visualizer)
            self->m_visualizer->hide();
    };
    return w;
}

void AutomaterTab::finish(const PipelineRun::Result& result)
{
    // A second report of the end (or one arriving after the run was left) changes nothing.
    if (!isRunning())
        return;
    // A run counts as stopped if the user asked for it or if the run itself says so.
    const bool stopped = isStopping() || result.stopped;
    const bool userRun = m_starter == Starter::user;
    m_renamedStems = result.renamedStems;
    leaveRunning();
    if (stopped) {
        // The second click of a double-clicked Stop lands after the run
        // ended when it ends quickly: it must not start a new one.
        if (!m_restartGuard) {
            m_restartGuard = new QTimer(this);
            m_restartGuard->setSingleShot(true);
            connect(m_restartGuard, &QTimer::timeout, this, [this] { updateRunButton(); });
        }
        // Example: with a 500 ms double-click interval the guard runs 500 ms; the time is never
        // less than 400 ms. On timeout, updateRunButton() enables the button again.
        m_restartGuard->start(std::max(QApplication::doubleClickInterval(), 400));
    }

    // The tracks a run of the user's saved from the library are handled: the
    // watcher does not take them up again as new.
    if (userRun && !result.savedIDs.isEmpty())
        Watcher::markHandled(result.savedIDs);

    PipelineRun::Tally t = tally(m_outcomes);
    t.tracksFailed = int(result.failedTracks.size());
    t.stopped = stopped;
    t.why = result.why;
    // Example: 4 stages done and 2 switched off give (4 + 2 + 0) / 6 = 1.0.
    m_stepsView->setProgress(double(t.done + t.switchedOff + t.failed) / 6.0);
    m_lastSummary = t.summaryWithTracks();
    updateRunButton();
    m_progressLabel->setText(m_lastSummary);
    // A run in which some tracks failed reads "Finished — …" with its count,
    // but is never told in the colour of a success.
    log(t.line(), t.clean() ? LogLevel::success : LogLevel::error);
    // Only a run the user started that went all the way opens the folder.
    if (userRun && !stopped && t.finished() && t.done >= 1 && m_openWhenDone->isChecked())
        DesktopHook::open(Session::shared().destination());
    Q_EMIT finished();
    // The watcher's hand-over learns which of its tracks were saved.
    if (auto answer = std::exchange(m_handOverAnswer, nullptr))
        answer(result.savedIDs);
}

// Resets only the state, the session flag and the button's look. finish() updates the button's
// usability and label afterwards.
void AutomaterTab::leaveRunning()
{
    m_state = RunState::idle;
    Session::shared().setAutomationInProgress(false);
    m_runButton->setText(L10n::t(Key::runEverything));
    m_runButton->setDanger(false);
}
