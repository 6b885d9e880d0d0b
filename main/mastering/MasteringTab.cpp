#include "mastering/MasteringTab.h"

#include "audio/Loudness.h"
#include "ui/FilePanel.h"
#include "ui/PaneChrome.h"
#include "ui/PaneScroll.h"
#include "ui/PaneTable.h"
#include "ui/PopUpButton.h"
#include "ui/Spinner.h"
#include "ui/TextButton.h"
#include "mastering/WatermarkPanel.h"
#include "mastering/WatermarkSettings.h"
#include "platform/DescribedFailure.h"
#include "platform/DesktopHook.h"
#include "platform/L10n.h"
#include "platform/Settings.h"
#include "platform/TrackRef.h"
#include "service/Library.h"
#include "service/Session.h"
#include "ui/AccentButton.h"
#include "ui/CardView.h"
#include "ui/ElidedLabel.h"
#include "ui/FlippedView.h"
#include "ui/SlimScrollBar.h"
#include "ui/Labels.h"
#include "ui/PlasmaView.h"
#include "ui/Theme.h"

#include <QAbstractTableModel>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

const QString outputKey = QStringLiteral("masteringOutputFolder");

// Numbers with units kept in their order inside right-to-left text.
using L10n::isolated;

// Each line of `text` isolated on its own: an isolate ends with its line.
QString isolatedLines(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines)
        line = isolated(line);
    return lines.join(QLatin1Char('\n'));
}

// A line of the first card: shown only while it has something to say.
void setLine(ElidedLabel* label, const QString& text)
{
    label->setText(text);
    label->setVisible(!text.isEmpty());
    if (text.isEmpty())
        label->setToolTip(QString());
}

// What a measurement or a mastering job hands back to the main thread.
struct MeasureOutcome {
    std::optional<Sound::Reading> reading;
    QString error;
};

// The table's columns: the names whole, the changes whole, the evidence in
// what is left (at least 60; cut short with the whole text as tool tip).
class PlatformTable : public PaneTable {
public:
    using PaneTable::PaneTable;

    void fitColumns()
    {
        const int available = viewport()->width();
        if (available <= 0 || !model())
            return;
        // The room around a text: the items' and the heads' padding (6 on
        // either side, the style sheet's), the style's own margin on either
        // side of an item's text, and a point of air.
        const int textMargin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
        const int padding = 2 * 6 + 2 * textMargin + 1;
        int need[3] = {60, 60, 60};
        for (int column = 0; column < 3; ++column) {
            const QFontMetrics header(horizontalHeader()->font());
            need[column] = std::max(need[column],
                                    header.horizontalAdvance(model()->headerData(column, Qt::Horizontal).toString())
                                        + padding);
            for (int row = 0; row < model()->rowCount(); ++row) {
                const QModelIndex at = model()->index(row, column);
                const QFontMetrics metrics(at.data(Qt::FontRole).value<QFont>());
                need[column] = std::max(need[column], metrics.horizontalAdvance(at.data().toString()) + padding);
            }
        }
        // Before any measurement the rows are empty: every name still has to fit.
        const QFontMetrics names(Theme::font(11));
        for (const Master::Platform& p : Master::platforms())
            need[0] = std::max(need[0], names.horizontalAdvance(p.name) + padding);
        const int first = std::min(need[0], std::max(60, available - 120));
        const int second = std::min(need[1], std::max(60, available - first - 60));
        horizontalHeader()->resizeSection(0, first);
        horizontalHeader()->resizeSection(1, second);
        horizontalHeader()->resizeSection(2, std::max(60, available - first - second));
    }

protected:
    void resizeEvent(QResizeEvent* e) override
    {
        PaneTable::resizeEvent(e);
        fitColumns();
    }
};

} // namespace

MasteringTab::MasteringTab(QWidget* parent)
    : QWidget(parent)
{
    pathLabel_ = new ElidedLabel(L10n::t(L10n::Key::noTrackChosen), Qt::ElideLeft);
    readout_ = Labels::themed(QString(), 12);
    verdict_ = Labels::themed(QString());
    table_ = new PlatformTable;
    masterButton_ = new AccentButton(L10n::t(L10n::Key::masterCopy));
    watermarkPanel_ = new WatermarkPanel(QStringLiteral("master"), L10n::t(L10n::Key::wmNoteMaster));
    targetPicker_ = new PopUpButton;
    formatPicker_ = new PopUpButton;
    spinner_ = new Spinner;
    fromLabel_ = new ElidedLabel(QString(), Qt::ElideRight);
    toLabel_ = new ElidedLabel(QString(), Qt::ElideLeft);
    progress_ = new QProgressBar;
    queueLabel_ = new ElidedLabel(QString(), Qt::ElideRight);
    runLabel_ = new ElidedLabel(QString(), Qt::ElideRight);
    runResults_ = new QPlainTextEdit;
    model_ = new PlatformModel(table_);

    build();

    Session& session = Session::shared();
    connect(&session, &Session::selectionChanged, this, [this] { adoptSelection(); });
    connect(&session, &Session::destinationChanged, this, [this] { showOutputFolder(); });
}

MasteringTab::~MasteringTab()
{
    // The hosts raise their runs' tokens and wait: a run gives up the file in
    // hand (its old master stays) and ends at once. Results still on their
    // way find no pane: the hosts drop them.
    runs_.shutDown();
    measures_.shutDown();
}

// ---- Layout -----------------------------------------------------------------

QWidget* MasteringTab::card(const QString& title, QWidget* content)
{
    return CardView::titled(title, content);
}

// 1. Track, file or folder: the two choosers, the spinner and the lines about the choice.
QWidget* MasteringTab::buildSourceCard()
{
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    auto* chooseFile = new AccentButton(L10n::t(L10n::Key::chooseFile));
    chooseFile->setMinimumWidth(std::max(140, chooseFile->sizeHint().width()));
    chooseFile->setFixedHeight(30);
    connect(chooseFile, &QPushButton::clicked, this, &MasteringTab::chooseTrack);
    auto* chooseFolder = new TextButton(L10n::t(L10n::Key::chooseFolder));
    connect(chooseFolder, &QPushButton::clicked, this, &MasteringTab::chooseBatch);
    buttons->addWidget(chooseFile);
    buttons->addWidget(chooseFolder);
    buttons->addWidget(spinner_);
    buttons->addStretch(1);
    rows->addLayout(buttons);

    fromLabel_->setFont(Theme::font(10));
    Labels::setColour(fromLabel_, Theme::accent());
    pathLabel_->setFont(Theme::font(11));
    Labels::setColour(pathLabel_, Theme::textSecond());
    pathLabel_->setObjectName(QStringLiteral("mayTruncate"));
    queueLabel_->setFont(Theme::font(10));
    Labels::setColour(queueLabel_, Theme::textSecond());
    // The queue's line and what it left out: room for both, broken between
    // words, before anything is cut.
    queueLabel_->setMaximumLines(3);
    for (ElidedLabel* label : {fromLabel_, pathLabel_, queueLabel_}) {
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        rows->addWidget(label);
    }
    setLine(fromLabel_, QString());
    setLine(queueLabel_, QString());
    return card(L10n::t(L10n::Key::trackFileFolder), content);
}

// 2. Measured: the readout and the verdict.
QWidget* MasteringTab::buildMeasuredCard()
{
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    readout_->setFont(Theme::mono(12));
    Labels::setColour(readout_, Theme::textPrimary());
    readout_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    verdict_->setFont(Theme::font(11));
    Labels::setColour(verdict_, Theme::textSecond());
    verdict_->setWordWrap(true);
    verdict_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    rows->addWidget(readout_);
    rows->addWidget(verdict_);
    return card(L10n::t(L10n::Key::measured), content);
}

// 3. What each platform will do to it.
QWidget* MasteringTab::buildPlatformCard()
{
    table_->setModel(model_);
    // The columns refit to every new set of rows.
    connect(model_, &QAbstractItemModel::modelReset, table_,
            [table = static_cast<PlatformTable*>(table_)] { table->fitColumns(); });
    table_->setFixedHeight(260);
    PaneChrome::setUpListTable(table_);
    table_->verticalHeader()->setDefaultSectionSize(26);
    table_->verticalHeader()->setMinimumSectionSize(26);
    QHeaderView* header = table_->horizontalHeader();
    header->setMinimumSectionSize(60);
    header->setFont(Theme::font(10.5, QFont::Medium));
    header->setFixedHeight(24);
    header->resizeSection(0, 150);
    header->resizeSection(1, 96);
    header->resizeSection(2, 150);
    const auto hex = [](const QColor& c) { return c.name(QColor::HexRgb); };
    table_->setStyleSheet(
        QStringLiteral("QTableView { background: %1; border: 1px solid %2; border-radius: 6px; }"
                       "QTableView::item { padding-left: 6px; padding-right: 6px; border: 0; }"
                       "QHeaderView { background: %1; border: 0; }"
                       "QHeaderView::section { background: %1; color: %3; border: 0;"
                       " border-bottom: 1px solid %2; padding-left: 6px; padding-right: 6px; }")
            .arg(hex(Theme::bg()), hex(Theme::cardBorder()), hex(Theme::textMuted())));
    SlimScrollBar::fit(table_);
    // The whole table, its frame included, lies on an opaque fill (the
    // border is drawn over the background): the animated background need not
    // repaint under it (the rounded corners are left out).
    table_->setProperty(PlasmaView::hidesBackdropProperty, 6);
    return card(L10n::t(L10n::Key::whatPlatformsDo), table_);
}

// 4. Make a master: target, format, the button, and the run while it works.
QWidget* MasteringTab::buildMasterCard()
{
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);

    const auto& platforms = Master::platforms();
    for (size_t i = 0; i < platforms.size(); ++i) {
        const Master::Platform& p = platforms[i];
        targetPicker_->addTaggedItem(
            p.name + QStringLiteral("  ·  ") + isolated(QString::number(int(p.target)) + QStringLiteral(" LUFS")), int(i));
    }
    targetPicker_->setCurrentIndex(targetPicker_->count() > 0 ? 0 : -1);

    const auto& formats = Sound::Format::allCases();
    for (size_t i = 0; i < formats.size(); ++i)
        formatPicker_->addTaggedItem(formats[i].rawValue(), int(i));
    showStoredFormat();
    // activated() comes from the user only: from then on the pane keeps that choice.
    connect(formatPicker_, &QComboBox::activated, this, [this] { formatPicked_ = true; });

    rows->addWidget(targetPicker_);
    rows->addWidget(formatPicker_);

    masterButton_->setMinimumWidth(std::max(150, masterButton_->sizeHint().width()));
    masterButton_->setFixedHeight(32);
    masterButton_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    connect(masterButton_, &QPushButton::clicked, this, &MasteringTab::masterCopy);
    rows->addWidget(masterButton_, 0, Qt::AlignLeft);

    // The run, right under the button the user just pressed: which file and how far.
    runLabel_->setFont(Theme::font(10));
    Labels::setColour(runLabel_, Theme::textSecond());
    runLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    rows->addWidget(runLabel_);
    setLine(runLabel_, QString());
    PaneChrome::setUpRunBar(progress_);
    rows->addWidget(progress_);
    // Each file's result as it is done, then the batch's summary; a long
    // batch scrolls within a few lines.
    runResults_->setObjectName(QStringLiteral("masterResults"));
    runResults_->setReadOnly(true);
    runResults_->setFrameShape(QFrame::NoFrame);
    runResults_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    runResults_->setFont(Theme::font(10));
    runResults_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    runResults_->viewport()->setAutoFillBackground(false);
    runResults_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; color: %1; }")
                                   .arg(Theme::textSecond().name())
                               + Theme::scrollBarSheet());
    SlimScrollBar::fit(runResults_);
    // Lines wrap at the box's width and nothing scrolls sideways. A plain
    // text box counts its widest line 8 wider than it is, and lays a line
    // out once at no width at all while hidden: either gave a sideways
    // range under a line that fits, which showed a scroll bar and, right to
    // left (where the range starts at its far end), cut the line's first
    // letter off.
    runResults_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QScrollBar* sideways = runResults_->horizontalScrollBar();
    connect(sideways, &QScrollBar::rangeChanged, runResults_, [sideways] {
        if (sideways->maximum() != 0)
            sideways->setRange(0, 0);
    });
    runResults_->document()->setDocumentMargin(0);
    runResults_->setFixedHeight(QFontMetrics(runResults_->font()).lineSpacing() * 6 + 4);
    runResults_->hide();
    rows->addWidget(runResults_);

    auto* note = Labels::themed(L10n::t(L10n::Key::masterFormatNote), 10, QFont::Normal, Theme::textMuted());
    note->setWordWrap(true);
    note->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    rows->addWidget(note);
    return card(L10n::t(L10n::Key::makeMaster), content);
}

// 6. Output: where masters go.
QWidget* MasteringTab::buildOutputCard()
{
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    toLabel_->setFont(Theme::mono(9.5));
    Labels::setColour(toLabel_, Theme::textSecond());
    toLabel_->setObjectName(QStringLiteral("mayTruncate"));
    toLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* choose = new TextButton(L10n::t(L10n::Key::choose));
    connect(choose, &QPushButton::clicked, this, &MasteringTab::chooseOutput);
    row->addWidget(toLabel_, 1);
    row->addWidget(choose, 0);
    rows->addLayout(row);
    return card(L10n::t(L10n::Key::output), content);
}

void MasteringTab::build()
{
    const auto [document, stack] = PaneScroll::column(this, 14, 12);
    stack->addWidget(buildSourceCard());
    stack->addWidget(buildMeasuredCard());
    stack->addWidget(buildPlatformCard());
    stack->addWidget(buildMasterCard());
    stack->addWidget(card(L10n::t(L10n::Key::wmSection), watermarkPanel_)); // 5. Your tag.
    stack->addWidget(buildOutputCard());
    stack->addStretch(1);
    scroll_ = PaneScroll::install(this, document);
    showOutputFolder();
    updateEnabled();
}

// ---- Choosing ---------------------------------------------------------------

void MasteringTab::refresh()
{
    adoptSelection();
    showOutputFolder();
    showStoredFormat();
}

void MasteringTab::showStoredFormat()
{
    // The first-run sheet may store its choice after the pane was made; until
    // the user picks a format here, the picker follows the stored one.
    if (formatPicked_ || running_)
        return;
    const auto& formats = Sound::Format::allCases();
    const auto found = std::find(formats.begin(), formats.end(), Sound::Format::stored());
    formatPicker_->setCurrentIndex(found == formats.end() ? 0 : int(found - formats.begin()));
}

void MasteringTab::showOutputFolder() { toLabel_->setText(isolated(outputFolder())); }

std::optional<MasteringTab::Choice> MasteringTab::currentChoice() const
{
    const auto& platforms = Master::platforms();
    const auto& formats = Sound::Format::allCases();
    const int p = targetPicker_->currentIndex();
    const int f = formatPicker_->currentIndex();
    if (p < 0 || p >= int(platforms.size()) || f < 0 || f >= int(formats.size()))
        return std::nullopt;
    return Choice{platforms[size_t(p)], formats[size_t(f)]};
}

QString MasteringTab::outputFolder()
{
    const QString stored = Settings::string(outputKey);
    if (!stored.isEmpty() && QDir().mkpath(stored))
        return QDir::cleanPath(stored);
    return Session::shared().masteredFolder().toLocalFile();
}

void MasteringTab::adoptSelection()
{
    if (running_)
        return;
    const std::optional<TrackRef> track = Session::shared().selection();
    if (!track || !track->audio)
        return;
    const QString file = track->audio->toLocalFile();
    if (file.isEmpty() || (source_ && *source_ == file))
        return;
    source_ = file;
    queue_ = {file};
    setLine(queueLabel_, QString());
    pathLabel_->setText(isolated(file));
    setLine(fromLabel_, QStringLiteral("From Files: ") + isolated(track->name));
    analyse(file);
}

void MasteringTab::chooseTrack()
{
    FilePanel::Options options;
    options.name = QStringLiteral("masteringChooseTrack");
    options.startIn = Session::shared().destination().toLocalFile();
    if (const auto file = FilePanel::file(window(), options))
        takeFile(*file);
}

void MasteringTab::takeFile(const QString& path)
{
    setLine(fromLabel_, QString());
    source_ = path;
    queue_ = {path};
    setLine(queueLabel_, QString());
    pathLabel_->setText(isolated(path));
    analyse(path);
}

void MasteringTab::chooseBatch()
{
    FilePanel::Options options;
    options.name = QStringLiteral("masteringChooseBatch");
    options.startIn = Session::shared().destination().toLocalFile();
    options.acceptLabel = QStringLiteral("Choose");
    options.readOnly = true; // no new folders from here
    if (const auto folder = FilePanel::folder(window(), options))
        takeFolder(*folder);
}


void MasteringTab::takeFolder(const QString& folder)
{
    QStringList unusable, notRegular;
    const QStringList files = Library::audioFilesIn(folder, &unusable, &notRegular);
    // Files no path can name, and pipes, sockets and devices named like a
    // track, are not queued; the line says how many and why, its tool tip
    // names them (the first six).
    const Library::LeftOut left = Library::leftOut(unusable, notRegular);
    // It follows the fixed English line in the interface's words; the
    // English then stays a left-to-right run of its own.
    const auto withLeftOut = [&left](const QString& line) {
        return left.summary.isEmpty() ? line : isolated(line) + QLatin1Char(' ') + left.summary;
    };
    queueLabel_->setToolTip(left.toolTip());
    setLine(fromLabel_, QString());
    pathLabel_->setText(isolated(QDir::toNativeSeparators(folder)));
    if (files.isEmpty()) {
        // A measurement still on its way belongs to an earlier choice.
        measures_.abandon();
        measuring_ = false;
        queue_.clear();
        source_.reset();
        reading_.reset();
        model_->clear();
        setLine(queueLabel_, withLeftOut(QStringLiteral("No audio files in that folder.")));
        readout_->clear();
        verdict_->clear();
        updateSpinner();
        updateEnabled();
        return;
    }
    queue_ = files;
    setLine(queueLabel_, withLeftOut(QString::number(files.size())
                                     + QStringLiteral(" track(s) ready — measured one at a time as each is mastered.")));
    source_ = files.constFirst();
    analyse(files.constFirst());
}

void MasteringTab::chooseOutput()
{
    FilePanel::Options options;
    options.name = QStringLiteral("masteringChooseOutput");
    options.startIn = outputFolder();
    if (const auto folder = FilePanel::folder(window(), options))
        takeOutputFolder(*folder);
}

void MasteringTab::takeOutputFolder(const QString& folder)
{
    Settings::setValue(outputKey, folder);
    showOutputFolder();
}

// ---- Measuring --------------------------------------------------------------

void MasteringTab::analyse(const QString& file)
{
    // The measurement before, if still going, belongs to an earlier choice:
    // it gives up, and nothing of it is shown.
    measures_.abandon();
    readout_->setText(QStringLiteral("Measuring…"));
    verdict_->clear();
    model_->clear();
    measuring_ = true;
    updateSpinner();
    updateEnabled();

    const auto shown = [this](const MeasureOutcome& outcome) {
        measuring_ = false;
        updateSpinner();
        if (outcome.reading) {
            const Sound::Reading& r = *outcome.reading;
            reading_ = r;
            readout_->setText(isolated(QString::asprintf("%.1f LUFS    %.1f dBTP    %.1f LU range", r.integrated,
                                                          r.truePeak, r.range)));
            if (r.truePeak > -1.0)
                verdict_->setText(L10n::tf(L10n::Key::verdictPeaking, {r.truePeak}));
            else if (r.integrated > -9)
                verdict_->setText(L10n::t(L10n::Key::verdictLoud));
            else
                verdict_->setText(L10n::t(L10n::Key::verdictHealthy));
            model_->setReading(r);
        } else {
            readout_->setText(QStringLiteral("Could not read that file."));
            verdict_->setText(outcome.error);
        }
        updateEnabled();
        Q_EMIT measured();
    };
    measures_.start([file](const RunHost::Run& run) {
        MeasureOutcome outcome;
        try {
            // Read as a master reads it, so the figures match the run's "before";
            // measured as it is decoded, never held whole. Overtaken (or the
            // pane going), the run is abandoned: it stops, and its end is
            // dropped unseen.
            outcome.reading = Sound::measureFile(file, &run.stop());
        } catch (const Stopped&) {
            throw;
        } catch (...) {
            outcome.error = describe(std::current_exception());
        }
        return outcome;
    }, shown);
}

void MasteringTab::updateSpinner()
{
    if (running_ || measuring_)
        spinner_->start();
    else
        spinner_->stop();
}

void MasteringTab::updateEnabled()
{
    const bool ready = !queue_.isEmpty() && reading_ && std::isfinite(reading_->integrated);
    PaneChrome::setUsable(masterButton_, ready || running_);
    if (!running_) {
        QString title = L10n::t(L10n::Key::masterCopy);
        if (queue_.size() >= 2)
            title += QStringLiteral(" — ") + QString::number(queue_.size());
        masterButton_->setText(title);
        masterButton_->setMinimumWidth(std::max(150, masterButton_->sizeHint().width()));
    }
    const bool pickers = ready && !running_;
    targetPicker_->setEnabled(pickers);
    formatPicker_->setEnabled(pickers);
}

// ---- Mastering --------------------------------------------------------------

void MasteringTab::performPrimaryAction()
{
    // The command does what the button would: nothing while it is disabled
    // (no file, a measurement under way, silence or a file too short to measure).
    if (running_ || masterButton_->isEnabled())
        masterCopy();
}

void MasteringTab::masterCopy()
{
    if (running_) {
        runs_.stopAfterCurrent(); // the file in hand is finished
        verdict_->setText(Master::MasteringRun::stoppingLine());
        return;
    }
    if (queue_.isEmpty())
        return;

    const auto& platforms = Master::platforms();
    const auto& formats = Sound::Format::allCases();
    const int p = targetPicker_->currentIndex();
    const int f = formatPicker_->currentIndex();

    Master::MasteringRun::Job job;
    // Each picker falls back on its own: no platform picked is Spotify, no format WAV.
    job.platform = (p >= 0 && p < int(platforms.size())) ? platforms[size_t(p)] : platforms.front();
    job.format = (f >= 0 && f < int(formats.size())) ? formats[size_t(f)] : Sound::Format(Sound::Format::wav);
    job.folder = outputFolder();
    job.files = queue_;
    job.watermark = [] { return WatermarkSettings::stored(QStringLiteral("master")); };
    // The run works under its host's token: the Stop button and the pane
    // going away reach the file in hand through it.
    const StopToken stop;
    run_ = std::make_unique<Master::MasteringRun>(std::move(job), stop);
    run_->setPaced(true); // each file shown (and a stop taken) before it is mastered

    Master::MasteringRun* run = run_.get();
    const bool single = run->job().files.size() < 2;
    const int n = int(run->job().files.size());
    running_ = true;
    masterButton_->setText(L10n::t(L10n::Key::stop));
    masterButton_->setDanger(true);
    updateSpinner();
    // A bar in every run: the batch position, or busy for a single file.
    progress_->setRange(0, n >= 2 ? 1000 : 0);
    progress_->setValue(0);
    progress_->setVisible(true);
    setLine(runLabel_, QString());
    runResults_->clear();
    runResults_->hide();
    // The verdict keeps its room, so nothing below it (the Stop button) moves.
    verdict_->setMinimumHeight(verdict_->height());
    verdict_->clear();

    // The run reports on the host's worker; the pane shows it on the main
    // thread, and not at all once the pane is gone (the host drops it).
    runs_.start(
        [this, run, single](const RunHost::Run& host) {
            run->onFile = [this, run, &host](const Master::MasteringRun::Progress& progress) {
                host.post([this, run, progress] {
                    if (run_.get() == run)
                        fileStarts(progress);
                });
            };
            run->onWritten = [this, run, &host](const QString& output, const Sound::Result& result) {
                const QString line = Master::MasteringRun::writtenLine(output, result);
                host.post([this, run, line] {
                    if (run_.get() == run)
                        addResult(line);
                });
            };
            run->onFailed = [this, run, &host, single](const QString& failure, bool inPlace) {
                const QString line = single ? Master::MasteringRun::failedLine(failure, inPlace) : failure;
                host.post([this, run, line] {
                    if (run_.get() == run)
                        addResult(line);
                });
            };
            return run->exec();
        },
        [this, run](const Master::MasteringRun::Summary& summary) {
            if (run_.get() == run)
                runEnds(summary);
        },
        {}, stop);
}

void MasteringTab::fileStarts(const Master::MasteringRun::Progress& progress)
{
    if (progress.count >= 2) {
        const QString line = Master::MasteringRun::progressLine(progress.index, progress.count, progress.stem);
        setLine(queueLabel_, line);
        setLine(runLabel_, line);
        progress_->setValue(int(std::lround(1000.0 * progress.index / progress.count)));
    } else {
        setLine(runLabel_, L10n::tf(L10n::Key::masterMastering, { isolated(progress.stem) }));
    }
    // The bar stays in view (scrolled to only when the user has scrolled it away).
    scroll_->ensureWidgetVisible(progress_, 0, 12);
    Q_EMIT masteringFile(progress.index, progress.file);
    if (run_)
        run_->proceed();
}

void MasteringTab::addResult(const QString& line)
{
    // The run's lines name files: each reads left to right as a whole.
    runResults_->appendPlainText(isolated(line));
    runResults_->show();
    scroll_->ensureWidgetVisible(runResults_, 0, 12);
}

void MasteringTab::runEnds(const Master::MasteringRun::Summary& summary)
{
    const std::unique_ptr<Master::MasteringRun> run = std::move(run_); // its worker has ended
    running_ = false;
    masterButton_->setDanger(false);
    updateEnabled(); // the idle title, counting the queue as it is now
    updateSpinner();
    progress_->setRange(0, 1000);
    progress_->setValue(1000);
    progress_->hide();
    setLine(runLabel_, QString());
    verdict_->setMinimumHeight(0);

    const int n = summary.count;
    if (n < 2) {
        if (n == 1 && (summary.written > 0 || !summary.failures.isEmpty()))
            verdict_->setText(isolated(summary.resultLine()));
    } else {
        setLine(queueLabel_, summary.summaryLine());
        if (!summary.failures.isEmpty())
            verdict_->setText(isolatedLines(summary.failureLines()));
        addResult(summary.summaryLine());
    }

    if (summary.written > 0) {
        DesktopHook::current().reveal({QUrl::fromLocalFile(summary.shown())});
        Session::shared().postFilesChanged();
    }
    updateEnabled();
    Q_EMIT runFinished();
}
