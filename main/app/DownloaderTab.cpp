/*
 * Builds the downloader pane: cards for the session and workspace choice, for the assets to save,
 * for the save folder, then a start/stop button and live progress with a run log. The workspace
 * listing and each export run on two run hosts, m_listings and m_downloads, whose result and
 * failure callbacks come back to the pane. The destructor and the application's quit stop both
 * hosts, and m_quitting keeps new work from starting afterwards. The token, the destination and
 * the download-in-progress flag live in the shared Session, which the pane both reads and updates.
 * Every log line, whether from the pane, the run or the engine, is queued onto the pane, then
 * timestamped, coloured, kept in m_messages and echoed to standard error.
 */
#include "app/DownloaderTab.h"

#include "app/SaveFolder.h"
#include "platform/DescribedFailure.h"
#include "platform/L10n.h"
#include "service/DownloadRun.h"
#include "service/Engine.h"
#include "service/Session.h"
#include "ui/AccentButton.h"
#include "ui/CardView.h"
#include "ui/DarkField.h"
#include "ui/ElidedLabel.h"
#include "ui/FlippedView.h"
#include "ui/FocusMark.h"
#include "ui/Labels.h"
#include "ui/PaneScroll.h"
#include "ui/PlasmaView.h"
#include "ui/PopUpButton.h"
#include "ui/SlimScrollBar.h"
#include "ui/Theme.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QLocale>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QTime>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

using L10n::Key;

// The run log also goes to standard error, one line per message, so a run
// started from a terminal can be followed there.
Q_LOGGING_CATEGORY(lcDownloader, "veloran.downloader", QtInfoMsg)

namespace {

constexpr int cardInset = 14;
constexpr int stackInset = 14;

// The fixed English menu texts; rebuildWorkspaceMenu wraps the two menu items in L10n::ltr.
const QString useOpenTabText = QStringLiteral("Use the workspace open in Suno");
const QString manualText = QStringLiteral("Enter an ID manually…");
const QString manualPlaceholder = QStringLiteral("Paste a workspace ID");
const QString signedInText = QStringLiteral("● Signed in — token captured automatically");
const QString signedOutText = QStringLiteral("○ Sign in on the left; the token is picked up on its own");
// The counter shown before any run.
const QString noRunCounter = QStringLiteral("0 of 0 tracks");

// The card of one section: its heading, then the views, 8 apart.
CardView* card(const QString& title, const QList<QWidget*>& views)
{
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    for (QWidget* v : views)
        stack->addWidget(v);
    // The card's own layout gets the same spacing of 8, with cardInset at the sides and 12 at the
    // top and bottom.
    auto* c = CardView::titled(title, content);
    c->layout()->setSpacing(8);
    c->layout()->setContentsMargins(cardInset, 12, cardInset, 12);
    return c;
}

QString timeStamp()
{
    // The locale's own time form, always with seconds.
    const QLocale locale;
    QString form = locale.timeFormat(QLocale::ShortFormat);
    // A short form without seconds, e.g. "HH:mm", becomes "HH:mm:ss". A form that has no "mm" is
    // left unchanged and so shows no seconds.
    if (!form.contains(QLatin1Char('s')))
        form.replace(QStringLiteral("mm"), QStringLiteral("mm:ss"));
    return locale.toString(QTime::currentTime(), form);
}

// The log line of a run that ended on an exception, with its words.
QString failureLine(const std::exception_ptr& failure)
{
    // The text of the exception comes from describe(), and is placed into the downloadFailed
    // message.
    return L10n::tf(Key::downloadFailed, { describe(failure) });
}

// The workspace menu: the kit's pop-up button at the height of a dark field.
PopUpButton* makeWorkspacePicker()
{
    auto* picker = new PopUpButton;
    // The menu takes the same fixed height as a dark field, so the two line up in the session
    // card.
    picker->setFixedHeight(DarkField::fixedHeight);
    picker->setFont(Theme::font(12));
    return picker;
}

} // namespace

DownloaderTab::DownloaderTab(QWidget* parent)
    : QWidget(parent)
    , m_engine(std::make_unique<Engine>())
{
    setObjectName(QStringLiteral("DownloaderTab"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    // Registered so that LogLevel can be carried by queued calls and by the logged signal.
    qRegisterMetaType<LogLevel>();

    // The client asks the session for the token current at each request, so a
    // token captured again during a run is used from the next request on. Its
    // report lines reach the log from the first run on (the quiet workspace
    // listing before it logs only its own summary). Both are set once, before
    // any operation runs.
    m_engine->onLog = [this](const QString& message, LogLevel level) {
        if (m_engineLogs.load())
            log(message, level);
    };
    m_engine->tokenProvider = [] { return Session::shared().token(); };

    // The widgets must exist before the connections and before refreshToken below, because those
    // write into them.
    build();

    connect(&Session::shared(), &Session::tokenChanged, this, &DownloaderTab::refreshToken);
    // Nothing of the pane outlives the quit: a hanging listing or transfer is
    // cut off at once instead of holding the process up.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &DownloaderTab::cancelAll);
    connect(&Session::shared(), &Session::destinationChanged, this, &DownloaderTab::showDestination);

    // Applies the current token at once; when one is already present, this also starts the
    // workspace listing.
    refreshToken();
    log(L10n::t(Key::readyStart), LogLevel::info);
}

DownloaderTab::~DownloaderTab()
{
    // Nothing may call back into a pane that is going away.
    cancelAll();
    // shutDown comes after stop. The run bodies capture this, so both hosts must be done with them
    // before the members go.
    m_listings.shutDown();
    m_downloads.shutDown();
    // A run cut off here may never reach finish(); while m_running is still true, the session's
    // download flag is cleared here.
    if (m_running)
        Session::shared().setDownloadInProgress(false);
}

void DownloaderTab::cancelAll()
{
    // The flag is set first, so loadWorkspaces and toggleRun refuse any new work from now on.
    m_quitting = true;
    m_listings.stop();
    m_downloads.stop();
}

void DownloaderTab::build()
{
    auto* document = new FlippedView;
    PaneScroll::install(this, document);
    auto* stack = new QVBoxLayout(document);
    stack->setContentsMargins(stackInset, stackInset, stackInset, stackInset);
    stack->setSpacing(12);

    // The cards are stacked top to bottom in this order, and the stretch keeps them at the top.
    stack->addWidget(buildSessionCard());
    stack->addWidget(buildAssetsCard());
    stack->addWidget(buildSaveCard());
    stack->addWidget(buildStartButton());
    stack->addWidget(buildProgressCard());
    stack->addStretch(1);
}

// Session: status, workspace menu, manual identifier.
QWidget* DownloaderTab::buildSessionCard()
{
    m_statusPill = Labels::themed(QString(), 11, QFont::Medium);
    m_statusPill->setObjectName(QStringLiteral("sessionStatus"));
    auto* workspaceLabel = Labels::themed(L10n::t(Key::workspace), 10.5, QFont::Normal, Theme::textMuted());
    m_workspacePicker = makeWorkspacePicker();
    m_workspacePicker->setObjectName(QStringLiteral("workspacePicker"));
    m_manualField = DarkField::make(manualPlaceholder);
    m_manualField->setObjectName(QStringLiteral("manualWorkspace"));
    // Hidden until the Manual choice is picked; workspaceChanged toggles it.
    m_manualField->hide();
    QWidget* session = card(L10n::t(Key::session), { m_statusPill, workspaceLabel, m_workspacePicker, m_manualField });
    // Filled before the signal is connected, so the first selection does not go through the
    // connection; rebuildWorkspaceMenu calls workspaceChanged itself.
    rebuildWorkspaceMenu();
    connect(m_workspacePicker, &QComboBox::currentIndexChanged, this, [this] { workspaceChanged(); });
    return session;
}

// Assets: four boxes, all ticked.
QWidget* DownloaderTab::buildAssetsCard()
{
    auto* grid = new QWidget;
    auto* gridLayout = new QGridLayout(grid);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    gridLayout->setVerticalSpacing(8);
    gridLayout->setHorizontalSpacing(12);
    const struct {
        Asset asset;
        Key key;
        int column, row;
    } boxes[] = {
        { Asset::audio, Key::audio, 0, 0 },
        { Asset::lyrics, Key::lyrics, 1, 0 },
        { Asset::lrc, Key::timedLyrics, 0, 1 },
        { Asset::artwork, Key::artwork, 1, 1 },
    };
    for (const auto& b : boxes) {
        auto* box = new ThemedCheckBox(L10n::t(b.key));
        box->setObjectName(QStringLiteral("asset.") + AssetInfo::rawValue(b.asset));
        box->setChecked(true);
        Labels::themedCheckbox(box);
        gridLayout->addWidget(box, b.row, b.column, Qt::AlignLeft);
        // m_toggles maps each asset to its box; the run's asset set is read from it when a run
        // starts.
        m_toggles.insert(b.asset, box);
    }
    // Equal stretch gives both columns half the width each.
    gridLayout->setColumnStretch(0, 1);
    gridLayout->setColumnStretch(1, 1);
    return card(L10n::t(Key::assets), { grid });
}

// Save location: the folder's path and the button that changes it.
QWidget* DownloaderTab::buildSaveCard()
{
    m_destLabel = new ElidedLabel(QString(), Qt::ElideMiddle);
    m_destLabel->setObjectName(QStringLiteral("destinationPath"));
    m_destLabel->setFont(Theme::mono(9.5));
    Labels::setColour(m_destLabel, Theme::textSecond());
    // Ignored horizontally, so a long path is elided in the middle instead of widening the card.
    m_destLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Shows the session's current destination right away; destinationChanged and chooseFolder
    // refresh it later.
    showDestination();
    auto* folderButton = new QPushButton(L10n::t(Key::chooseFolder));
    folderButton->setObjectName(QStringLiteral("chooseFolder"));
    folderButton->setFlat(true);
    folderButton->setCursor(Qt::PointingHandCursor);
    folderButton->setFont(Theme::font(11, QFont::DemiBold));
    // Room for the font's full line, marks of every script included.
    folderButton->setMinimumHeight(QFontMetrics(folderButton->font()).height() + 2);
    folderButton->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; text-align: left; color: %1; }"
                                               "QPushButton:pressed { color: %2; }")
                                    .arg(Theme::accent().name(), Theme::accentEnd().name()));
    connect(folderButton, &QPushButton::clicked, this, &DownloaderTab::chooseFolder);
    return card(L10n::t(Key::saveLocation), { m_destLabel, folderButton });
}

// Start / stop.
QWidget* DownloaderTab::buildStartButton()
{
    m_startButton = new AccentButton(L10n::t(Key::startExport));
    m_startButton->setObjectName(QStringLiteral("startButton"));
    m_startButton->setFixedHeight(40);
    connect(m_startButton, &QPushButton::clicked, this, &DownloaderTab::toggleRun);
    return m_startButton;
}

// Live progress: badge, counter, bar, log.
QWidget* DownloaderTab::buildProgressCard()
{
    m_stateBadge = Labels::themed(L10n::t(Key::idle), 9, QFont::ExtraBold, Theme::textMuted());
    m_stateBadge->setObjectName(QStringLiteral("stateBadge"));
    m_progressLabel = Labels::themed(noRunCounter, 10.5, QFont::Normal, Theme::textSecond());
    m_progressLabel->setObjectName(QStringLiteral("progressLabel"));
    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("progress"));
    // The range 0..1000 gives steps of a tenth of a percent: a fraction of 0.1667 becomes 167.
    m_progress->setRange(0, 1000);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(6);
    m_progress->setStyleSheet(QStringLiteral("QProgressBar { border: none; border-radius: 3px; background: rgba(255,255,255,20); }"
                                             "QProgressBar::chunk { border-radius: 3px; background: %1; }")
                                  .arg(Theme::accent().name()));
    m_logView = new QTextEdit;
    m_logView->setObjectName(QStringLiteral("runLog"));
    m_logView->setReadOnly(true);
    m_logView->setUndoRedoEnabled(false);
    m_logView->setFrameShape(QFrame::NoFrame);
    m_logView->setFixedHeight(220);
    m_logView->setFont(Theme::mono(10));
    m_logView->setLineWrapMode(QTextEdit::WidgetWidth);
    m_logView->document()->setDocumentMargin(8);
    m_logView->setStyleSheet(QStringLiteral("QTextEdit { background: rgb(6,8,14); color: %1; border: none; border-radius: 8px; }")
                                 .arg(Theme::textSecond().name())
                             + Theme::scrollBarSheet());
    SlimScrollBar::fit(m_logView);
    m_logView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_logView->setProperty(PlasmaView::hidesBackdropProperty, 8);
    // A stop of the keyboard, which scrolls it (the arrows, Page Up/Down,
    // Home, End): marked while it has the keyboard.
    FocusMark::install(m_logView, 8);
    return card(L10n::t(Key::progress), { m_stateBadge, m_progressLabel, m_progress, m_logView });
}

// ---- Session and workspaces ----------------------------------------------

void DownloaderTab::refreshToken()
{
    // Also runs on each tokenChanged, so every new token starts a listing, which
    // m_loadingWorkspaces keeps to one at a time.
    if (!Session::shared().token().isEmpty()) {
        m_statusPill->setText(signedInText);
        Labels::setColour(m_statusPill, Theme::ok());
        loadWorkspaces();
    } else {
        m_statusPill->setText(signedOutText);
        Labels::setColour(m_statusPill, Theme::textMuted());
    }
}

void DownloaderTab::loadWorkspaces()
{
    const QString token = Session::shared().token();
    // No listing runs without a token, while one is already running, or once the pane is quitting.
    if (token.isEmpty() || m_loadingWorkspaces || m_quitting)
        return;
    m_loadingWorkspaces = true;
    Engine* engine = m_engine.get();
    // The worker gets the token read here, not the session's later one, along with its run's stop.
    // A failure is handled as an empty list.
    m_listings.start(
        [engine, token](const RunHost::Run& run) { return engine->fetchWorkspaces(token, run.stop()); },
        [this](const QList<Workspace>& listed) { workspacesListed(listed); },
        [this](std::exception_ptr) { workspacesListed({}); });
}

void DownloaderTab::workspacesListed(const QList<Workspace>& listed)
{
    m_loadingWorkspaces = false;
    // An unchanged list skips the rebuild, which leaves the selection and the manual text alone. A
    // failed listing arrives as empty and clears a list loaded before. workspacesLoaded is emitted
    // either way.
    if (listed != m_workspaces) {
        m_workspaces = listed;
        rebuildWorkspaceMenu();
        if (!listed.isEmpty())
            log(L10n::tf(Key::workspacesLoaded, { QString::number(listed.size()) }), LogLevel::info);
    }
    Q_EMIT workspacesLoaded();
}

void DownloaderTab::rebuildWorkspaceMenu()
{
    // Read before clearing. Only an ID that matches a listed workspace is restored, at index i +
    // 1, because entry 0 is the whole library; anything else falls back to index 0.
    const std::optional<QString> remembered = selectedWorkspaceID();
    {
        // Signals are blocked so that workspaceChanged does not run on a half-filled m_choices; it
        // is called once, after the block.
        const QSignalBlocker quiet(m_workspacePicker);
        m_workspacePicker->clear();
        m_choices.clear();
        m_workspacePicker->addItem(L10n::t(Key::wholeLibrary));
        m_choices << WholeLibrary {};
        // Names and the fixed English items are left-to-right runs: right
        // to left, "Enter an ID manually…" keeps its "…" at its end.
        for (const Workspace& w : m_workspaces) {
            m_workspacePicker->addItem(L10n::isolated(w.name));
            m_choices << w;
        }
        if (m_workspaces.isEmpty()) {
            // The separator takes a row in the combo box, so a placeholder choice keeps m_choices
            // aligned with the menu. With no workspaces the rows are 0 whole library, 1 separator,
            // 2 open tab, 3 manual.
            m_workspacePicker->insertSeparator(m_workspacePicker->count());
            m_choices << WholeLibrary {};
        }
        m_workspacePicker->addItem(L10n::ltr(useOpenTabText));
        m_choices << UseOpenTab {};
        m_workspacePicker->addItem(L10n::ltr(manualText));
        m_choices << Manual {};

        int index = 0;
        if (remembered) {
            for (int i = 0; i < m_workspaces.size(); ++i) {
                if (m_workspaces[i].id == *remembered) {
                    index = i + 1;
                    break;
                }
            }
        }
        m_workspacePicker->setCurrentIndex(index);
    }
    workspaceChanged();
}

void DownloaderTab::workspaceChanged()
{
    const int index = m_workspacePicker->currentIndex();
    // Guards against an empty picker (index -1) or a picker and m_choices that are out of step.
    if (index < 0 || index >= m_choices.size())
        return;
    const bool manual = std::holds_alternative<Manual>(m_choices[index]);
    m_manualField->setVisible(manual);
    // Focus moves to the field only when the pane is shown.
    if (manual && isVisible())
        m_manualField->setFocus();
}

std::optional<QString> DownloaderTab::selectedWorkspaceID() const
{
    // The picker may not exist yet, and then there is no ID.
    const int index = m_workspacePicker ? m_workspacePicker->currentIndex() : -1;
    if (index < 0 || index >= m_choices.size())
        return std::nullopt;
    const WorkspaceChoice& choice = m_choices[index];
    if (const auto* w = std::get_if<Workspace>(&choice))
        return w->id;
    if (std::holds_alternative<UseOpenTab>(choice))
        return workspaceID(Session::shared().openSunoURL());
    if (std::holds_alternative<Manual>(choice)) {
        // Spaces and tabs around the identifier go; line breaks would not be
        // typed into a one-line field and are kept as they are.
        const QString text = m_manualField->text();
        // E.g. "  ab12\t " gives "ab12"; a field of only spaces and tabs gives no ID.
        qsizetype from = 0, to = text.size();
        auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
        while (from < to && blank(text[from]))
            ++from;
        while (to > from && blank(text[to - 1]))
            --to;
        if (from == to)
            return std::nullopt;
        return text.mid(from, to - from);
    }
    // The whole library and the separator's placeholder carry no ID.
    return std::nullopt;
}

PipelineConfig DownloaderTab::pipelineConfig() const
{
    PipelineConfig config;
    // A choice without an ID becomes an empty workspace string.
    config.workspace = selectedWorkspaceID().value_or(QString());
    for (auto it = m_toggles.cbegin(); it != m_toggles.cend(); ++it) {
        if (it.value()->isChecked())
            config.assets.insert(it.key());
    }
    config.destination = Session::shared().destination();
    config.token = Session::shared().token();
    return config;
}

bool DownloaderTab::hasAssetSelection() const
{
    for (QCheckBox* box : m_toggles) {
        if (box->isChecked())
            return true;
    }
    return false;
}

// ---- Save folder --------------------------------------------------------

void DownloaderTab::showDestination()
{
    const QUrl folder = Session::shared().destination();
    // A local folder shows as its path; any other URL shows as its full text.
    const QString path = folder.isLocalFile() ? folder.toLocalFile() : folder.toString();
    m_destLabel->setText(path);
    m_destLabel->setToolTip(path);
}

void DownloaderTab::chooseFolder()
{
    // The label is refreshed right after the dialog, in addition to the destinationChanged
    // connection.
    SaveFolder::choose(window(), QString(), QStringLiteral("downloaderChooseFolder"));
    showDestination();
}

// ---- Log ------------------------------------------------------------------

QColor DownloaderTab::levelColour(LogLevel level)
{
    switch (level) {
    case LogLevel::error: return QColor(255, 69, 58);
    case LogLevel::success: return QColor(48, 209, 88);
    case LogLevel::warning: return QColor(255, 159, 10);
    case LogLevel::info: break;
    }
    // Info lines, and any level not matched above, use white at 85% opacity.
    return Theme::withAlpha(Qt::white, 0.85);
}

QString DownloaderTab::isolated(const QString& message)
{
    // A line without right-to-left letters (the client's fixed English
    // texts) reads left to right as a whole, its end punctuation included.
    const bool rightToLeft = std::any_of(message.cbegin(), message.cend(), [](QChar c) {
        const QChar::Direction d = c.direction();
        return d == QChar::DirR || d == QChar::DirAL;
    });
    // With no right-to-left letters, the whole line is one left-to-right run.
    if (!rightToLeft)
        return L10n::ltr(message);
    // Otherwise each path in quotes, bare path, or number with its separators.
    static const QRegularExpression runs(QStringLiteral("“(/[^”]*)”|(/[^\\s”]+)|(\\d+(?:[.,:]\\d+)*)"));
    QString out;
    qsizetype at = 0;
    for (auto it = runs.globalMatch(message); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += message.mid(at, m.capturedStart() - at);
        // For a quoted path, only the path inside the quotes becomes a left-to-right run; the
        // quotes stay in the line's own direction.
        if (m.capturedStart(1) >= 0)
            out += QStringLiteral("“") + L10n::ltr(m.captured(1)) + QStringLiteral("”");
        else
            out += L10n::ltr(m.captured());
        at = m.capturedEnd();
    }
    // The text after the last match is kept as it is.
    return out + message.mid(at);
}

void DownloaderTab::log(const QString& message, LogLevel level)
{
    // Always through the event queue, also on the main thread, so lines from
    // the pane, the run and the client keep the order of the calls.
    QMetaObject::invokeMethod(this, [this, message, level] { appendLine(message, level); }, Qt::QueuedConnection);
}

void DownloaderTab::appendLine(const QString& message, LogLevel level)
{
    // The bracketed time stamp is its own left-to-right run, placed before the isolated message.
    const QString line = L10n::ltr(QLatin1Char('[') + timeStamp() + QLatin1Char(']')) + QLatin1Char(' ') + isolated(message);
    QTextCharFormat format;
    format.setForeground(levelColour(level));
    format.setFont(Theme::mono(10.5));
    // Each line runs in the interface's direction: the time stamp first.
    QTextBlockFormat block;
    block.setLayoutDirection(layoutDirection());
    QTextCursor cursor(m_logView->document());
    cursor.movePosition(QTextCursor::End);
    // The first line takes the document's existing empty block rather than leaving an empty line
    // above it.
    if (!m_logView->document()->isEmpty())
        cursor.insertBlock(block);
    else
        cursor.setBlockFormat(block);
    cursor.insertText(line, format);
    // The view scrolls to the newest line after each append.
    m_logView->verticalScrollBar()->setValue(m_logView->verticalScrollBar()->maximum());
    // m_messages keeps the raw message, without the time stamp or direction marks.
    m_messages << message;
    // The echo to standard error carries the level's name and the raw message.
    qCInfo(lcDownloader).noquote() << Log::name(level) + QStringLiteral(": ") + message;
    Q_EMIT logged(message, level);
}

// ---- The run ----------------------------------------------------------------

void DownloaderTab::toggleRun()
{
    // While a run is going, the same button stops it.
    if (m_running) {
        // The line goes into the queue first, so it comes before anything the
        // run says once it sees the stop.
        log(L10n::t(Key::stopping), LogLevel::error);
        m_downloads.stop();
        return;
    }
    // No new run starts once the pane is quitting.
    if (m_quitting)
        return;
    Session& session = Session::shared();
    if (session.token().isEmpty()) {
        log(L10n::t(Key::noSession), LogLevel::error);
        return;
    }
    // A download does not start while the session reports an automation in progress.
    if (session.automationInProgress()) {
        log(L10n::t(Key::automaterBusy), LogLevel::error);
        return;
    }

    // State is set before the run starts, so a second click stops it and other parts of the app
    // see the download flag.
    m_running = true;
    session.setDownloadInProgress(true);
    m_startButton->setText(L10n::t(Key::stop));
    m_startButton->setDanger(true);
    m_stateBadge->setText(L10n::t(Key::running));
    Labels::setColour(m_stateBadge, Theme::accent());
    // From the first run on, the engine's own lines reach the log.
    m_engineLogs = true;

    // The config is copied into the worker, so later changes in the pane don't reach a running
    // export.
    DownloadRun::Config config;
    config.workspace = selectedWorkspaceID().value_or(QString());
    for (auto it = m_toggles.cbegin(); it != m_toggles.cend(); ++it) {
        if (it.value()->isChecked())
            config.assets.insert(it.key());
    }
    config.token = session.token();
    config.destination = session.destination();

    Engine* engine = m_engine.get();
    m_downloads.start(
        [this, engine, config](const RunHost::Run& host) {
            DownloadRun run(*engine, config, host.stop());
            // The pane waits for this job before it goes, so it outlives these calls.
            run.onLog = [this](const QString& message, LogLevel level) { log(message, level); };
            // Progress reaches the widgets through host.post rather than from the run's code
            // directly; an empty counter leaves the label's text as it is.
            run.onProgress = [this, &host](double fraction, const QString& counter) {
                host.post([this, fraction, counter] {
                    m_progress->setValue(int(std::lround(fraction * m_progress->maximum())));
                    if (!counter.isEmpty())
                        m_progressLabel->setText(counter);
                });
            };
            return run.exec();
        },
        [this](const DownloadRun::Result& result) {
            // postFilesChanged runs only when the result has a summary; finish() runs in every
            // case.
            if (result.hasSummary())
                Session::shared().postFilesChanged();
            finish();
        },
        [this](std::exception_ptr failure) {
            // A run that threw is logged with its description and then finished like any other
            // run.
            log(failureLine(failure), LogLevel::error);
            finish();
        });
}

void DownloaderTab::finish()
{
    // Undoes everything toggleRun set. The bar keeps its last value and only the counter label is
    // cleared.
    Session::shared().setDownloadInProgress(false);
    m_running = false;
    m_startButton->setText(L10n::t(Key::startExport));
    m_startButton->setDanger(false);
    m_stateBadge->setText(L10n::t(Key::idle));
    Labels::setColour(m_stateBadge, Theme::textMuted());
    m_progressLabel->clear();
    Q_EMIT runFinished();
}
